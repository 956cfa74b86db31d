#!/usr/bin/env python3
"""Turns the message-catalogue descriptions (*.cat) into C++ units and public headers.

Usage:
  generate_catalogues.py --descriptions DIR --tables FILE --out DIR [--list-outputs]

Every description file in DIR is read (the format is documented in README.md beside this
script). Each model version is resolved from the version it derives from, checked against
the layout invariants and against the message tables in FILE, and written out as one C++
unit of plain constexpr records per catalogue. Files whose content did not change are not
rewritten, so that a description edit rebuilds only the units it touches.

Only the Python standard library is used. Exit status: 0 on success, 1 when a description
breaks a rule (the message names the file, line, model, version, message and field).
"""

import argparse
import ast
import copy
import os
import re
import sys
from dataclasses import dataclass, field as dc_field
from typing import Optional

# ---------------------------------------------------------------------------------------
# Errors


class DescriptionError(Exception):
    pass


def fail(where, text):
    raise DescriptionError(f"{where}: {text}" if where else text)


@dataclass
class Loc:
    file: str
    line: int

    def __str__(self):
        return f"{self.file}:{self.line}"


# ---------------------------------------------------------------------------------------
# Reading: lines into a tree by indentation


@dataclass
class Node:
    text: str
    loc: Loc
    children: list = dc_field(default_factory=list)


def read_tree(path):
    display = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        raw = f.read().split("\n")
    lines = []
    pending = None
    for number, line in enumerate(raw, start=1):
        stripped = line.strip()
        if pending is None and (not stripped or stripped.startswith("#")):
            continue
        if pending is not None:
            pending = (pending[0], pending[1], pending[2] + " " + stripped)
        else:
            if "\t" in line[: len(line) - len(line.lstrip())]:
                fail(Loc(display, number), "indent with spaces, not tabs")
            pending = (len(line) - len(line.lstrip(" ")), Loc(display, number), stripped)
        if pending[2].endswith("\\"):
            pending = (pending[0], pending[1], pending[2][:-1].rstrip())
            continue
        lines.append(pending)
        pending = None
    if pending is not None:
        lines.append(pending)

    root = Node("", Loc(display, 0))
    stack = [(-1, root)]
    for indent, loc, text in lines:
        while stack[-1][0] >= indent:
            stack.pop()
        node = Node(text, loc)
        stack[-1][1].children.append(node)
        stack.append((indent, node))
    return root.children


# ---------------------------------------------------------------------------------------
# Tokens and {expression} substitution

TOKEN_RE = re.compile(r'(?:[A-Za-z_][\w+-]*=)?"(?:[^"\\]|\\.)*"|\S+')


def tokenize(text, loc):
    tokens = TOKEN_RE.findall(text)
    if "".join(tokens).count('"') % 2:
        fail(loc, "unbalanced quote")
    return tokens


def unquote(token):
    if len(token) >= 2 and token[0] == '"' and token[-1] == '"':
        return re.sub(r"\\(.)", r"\1", token[1:-1])
    return token


class Evaluator(ast.NodeVisitor):
    """Evaluates the small expression language of {...}: numbers, strings, names, + - * //
    %, unary minus, indexing and parentheses. Nothing else is accepted."""

    OPS = {
        ast.Add: lambda a, b: a + b,
        ast.Sub: lambda a, b: a - b,
        ast.Mult: lambda a, b: a * b,
        ast.FloorDiv: lambda a, b: a // b,
        ast.Mod: lambda a, b: a % b,
    }

    def __init__(self, env, loc):
        self.env = env
        self.loc = loc

    def visit_Expression(self, node):
        return self.visit(node.body)

    def visit_Constant(self, node):
        if isinstance(node.value, (int, str)) and not isinstance(node.value, bool):
            return node.value
        fail(self.loc, f"unsupported constant {node.value!r}")

    def visit_Name(self, node):
        if node.id not in self.env:
            fail(self.loc, f"unknown name '{node.id}'")
        return self.env[node.id]

    def visit_BinOp(self, node):
        op = self.OPS.get(type(node.op))
        if op is None:
            fail(self.loc, "unsupported operator")
        return op(self.visit(node.left), self.visit(node.right))

    def visit_UnaryOp(self, node):
        if isinstance(node.op, ast.USub):
            return -self.visit(node.operand)
        fail(self.loc, "unsupported operator")

    def visit_Subscript(self, node):
        seq = self.visit(node.value)
        index = self.visit(node.slice)
        try:
            return seq[index]
        except (IndexError, TypeError, KeyError):
            fail(self.loc, f"index {index!r} out of range")

    def generic_visit(self, node):
        fail(self.loc, f"unsupported expression element {type(node).__name__}")


def evaluate(expr, env, loc):
    try:
        tree = ast.parse(expr.strip(), mode="eval")
    except SyntaxError:
        fail(loc, f"bad expression '{{{expr}}}'")
    return Evaluator(env, loc).visit(tree)


def substitute(text, env, loc):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "{":
            if text.startswith("{{", i):
                out.append("{")
                i += 2
                continue
            end = text.find("}", i)
            if end < 0:
                fail(loc, "unclosed '{'")
            out.append(str(evaluate(text[i + 1 : end], env, loc)))
            i = end + 1
        elif c == "}" and text.startswith("}}", i):
            out.append("}")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


# ---------------------------------------------------------------------------------------
# Layout data

TYPE_LETTERS = "bcfgiunpq"
BIT_LETTERS = "bgnpq"
FIXED_LETTERS = "npq"
INT_SIZES = (1, 2, 4)
FLOAT_LETTERS = "fnpq"


@dataclass
class Limits:
    kind: str  # "int" or "float"
    lo: object
    hi: object
    step: object
    text: str


@dataclass
class Field:
    key: str
    offset: int
    size: int
    type: str
    pos: Optional[int] = None
    width: Optional[int] = None
    limits: Optional[Limits] = None
    enum: Optional[str] = None
    description: str = ""
    loc: Loc = None


@dataclass
class Message:
    key: str
    id: int
    readable: bool
    writable: bool
    tick: bool
    size: int
    fields: list
    copy_of: Optional[str] = None
    loc: Loc = None


@dataclass
class Catalogue:
    model: str
    major: int
    minor: int
    messages: list
    enums: list  # variant ids held, e.g. "ven_trigger_e#2"
    loc: Loc = None

    @property
    def version(self):
        return f"{self.major}.{self.minor}"

    def message(self, key, where):
        for m in self.messages:
            if m.key == key:
                return m
        fail(where, f"{self.model} {self.version}: no message '{key}'")


NUMBER_RE = re.compile(r"^(-?\d+(?:\.\d+)?)(f?)$")


def parse_number(text, loc):
    m = NUMBER_RE.match(text)
    if not m:
        fail(loc, f"bad number '{text}' in limits")
    if m.group(2):
        return "float", float(m.group(1))
    if "." in m.group(1):
        fail(loc, f"'{text}': a float limit needs the suffix f (e.g. 0.5f)")
    return "int", int(m.group(1))


def parse_limits(text, loc):
    m = re.match(r"^(.+?)\.\.(.+)/(.+)$", text)
    if not m:
        fail(loc, f"limits must read MIN..MAX/STEP, not '{text}'")
    parts = [parse_number(p, loc) for p in m.groups()]
    kinds = {k for k, _ in parts}
    if len(kinds) != 1:
        fail(loc, f"limits '{text}' mix integer and float values")
    return Limits(kinds.pop(), parts[0][1], parts[1][1], parts[2][1], text)


def parse_range(text, loc, what):
    m = re.match(r"^(\d+)\.\.(\d+)$", text)
    if not m:
        fail(loc, f"{what} must read FIRST..LAST, not '{text}'")
    first, last = int(m.group(1)), int(m.group(2))
    if last < first:
        fail(loc, f"{what} {text}: last bit before first")
    return first, last


def to_int(text, loc, what):
    try:
        return int(text, 0)
    except ValueError:
        fail(loc, f"{what} must be a number, not '{text}'")


def apply_field_attr(f, name, value, loc):
    """Sets one keyword attribute of a field line or a change line."""
    if name == "bit":
        f.pos, f.width = to_int(value, loc, "bit"), None
    elif name == "bits":
        first, last = parse_range(value, loc, "bits")
        f.pos, f.width = first, last - first + 1
    elif name == "frac":
        f.pos, f.width = to_int(value, loc, "frac"), None
    elif name == "nobits":
        f.pos, f.width = None, None
    elif name == "lim":
        f.limits = None if value == "none" else parse_limits(value, loc)
    elif name == "enum":
        f.enum = None if value == "none" else value
    elif name == "desc":
        f.description = unquote(value)
    elif name == "offset":
        f.offset = to_int(value, loc, "offset")
    elif name == "size":
        f.size = to_int(value, loc, "size")
    elif name == "type":
        f.type = value
    elif name == "key":
        f.key = value
    else:
        fail(loc, f"unknown field attribute '{name}'")


def parse_field_line(text, loc):
    tokens = tokenize(text, loc)
    if len(tokens) < 4:
        fail(loc, "a field reads KEY OFFSET SIZE TYPE [attributes] [\"description\"]")
    key, offset, size, letter = tokens[:4]
    f = Field(key, to_int(offset, loc, "offset"), to_int(size, loc, "size"), letter, loc=loc)
    seen_description = False
    for token in tokens[4:]:
        if token.startswith('"'):
            if seen_description:
                fail(loc, "two descriptions on one field")
            f.description = unquote(token)
            seen_description = True
        elif "=" in token:
            name, value = token.split("=", 1)
            if name in ("offset", "size", "type", "key"):
                fail(loc, f"'{name}' is positional on a field line")
            apply_field_attr(f, name, value, loc)
        else:
            fail(loc, f"unexpected '{token}' on a field line")
    return f


def parse_attrs(tokens, loc, flags=(), keys=()):
    """Splits header tokens into flag words and key=value pairs."""
    got_flags = set()
    values = {}
    for token in tokens:
        if "=" in token:
            name, value = token.split("=", 1)
            if name not in keys:
                fail(loc, f"unknown attribute '{name}'")
            values[name] = unquote(value)
        elif token in flags:
            got_flags.add(token)
        else:
            fail(loc, f"unexpected '{token}'")
    return got_flags, values


# ---------------------------------------------------------------------------------------
# Model-wide definitions


@dataclass
class EnumVariant:
    name: str
    variant: str  # "" for an enumeration with one variant
    entries: list  # (name, value)
    loc: Loc

    @property
    def ident(self):
        return f"{self.name}#{self.variant}" if self.variant else self.name


@dataclass
class Fragment:
    name: str
    params: list
    body: list
    loc: Loc


@dataclass
class VersionDef:
    model: str
    major: int
    minor: int
    base: Optional[tuple]  # (model, major, minor)
    body: list
    loc: Loc


@dataclass
class ModelDef:
    name: str
    shared_by: list
    known_apis: Optional[list]
    versions: dict  # (major, minor) -> VersionDef, in description order
    loc: Loc


class Descriptions:
    def __init__(self):
        self.lists = {}
        self.enums = {}
        self.enum_names = set()
        self.fragments = {}
        self.models = {}
        self.resolved = {}

    # -- loading ------------------------------------------------------------------------

    def load(self, path):
        for node in read_tree(path):
            word = node.text.split()[0]
            handler = {
                "list": self.load_list,
                "enum": self.load_enum,
                "fragment": self.load_fragment,
                "model": self.load_model,
            }.get(word)
            if handler is None:
                fail(node.loc, f"unknown directive '{word}'")
            handler(node)

    def load_list(self, node):
        m = re.match(r"^list\s+(\w+)\s*=\s*(.*)$", node.text)
        if not m:
            fail(node.loc, 'a list reads: list NAME = "a", "b", ...')
        name, rest = m.groups()
        items = [unquote(t) for t in tokenize(rest.replace(",", " "), node.loc)]
        for child in node.children:
            items += [unquote(t) for t in tokenize(child.text.replace(",", " "), child.loc)]
        if name in self.lists:
            fail(node.loc, f"list '{name}' defined twice")
        self.lists[name] = items

    def load_enum(self, node):
        tokens = tokenize(node.text, node.loc)
        if len(tokens) < 2:
            fail(node.loc, "an enumeration reads: enum NAME[#VARIANT] [extends #VARIANT] ...")
        ident = tokens[1]
        name, _, variant = ident.partition("#")
        entries = []
        rest = tokens[2:]
        if rest[:1] == ["extends"]:
            if len(rest) < 2:
                fail(node.loc, "extends needs a variant")
            parent = rest[1] if "#" in rest[1] and not rest[1].startswith("#") else name + rest[1]
            if parent not in self.enums:
                fail(node.loc, f"enumeration '{parent}' is not defined (yet)")
            entries = list(self.enums[parent].entries)
            rest = rest[2:]
        words = list(rest)
        for child in node.children:
            words += tokenize(child.text, child.loc)
        for word in words:
            m = re.match(r"^([A-Za-z_]\w*)=(\d+)$", word)
            if not m:
                fail(node.loc, f"enumeration entry must read NAME=VALUE, not '{word}'")
            entries.append((m.group(1), int(m.group(2))))
        if not entries:
            fail(node.loc, f"enumeration '{ident}' has no entries")
        seen = set()
        for entry, _ in entries:
            if entry in seen:
                fail(node.loc, f"enumeration '{ident}': entry '{entry}' twice")
            seen.add(entry)
        if ident in self.enums:
            fail(node.loc, f"enumeration '{ident}' defined twice")
        self.enums[ident] = EnumVariant(name, variant, entries, node.loc)
        self.enum_names.add(name)

    def load_fragment(self, node):
        tokens = node.text.split()
        if len(tokens) < 2:
            fail(node.loc, "a fragment reads: fragment NAME [PARAM ...]")
        if tokens[1] in self.fragments:
            fail(node.loc, f"fragment '{tokens[1]}' defined twice")
        self.fragments[tokens[1]] = Fragment(tokens[1], tokens[2:], node.children, node.loc)

    def load_model(self, node):
        tokens = node.text.split()
        if len(tokens) != 2:
            fail(node.loc, "a model reads: model NAME")
        name = tokens[1]
        if name in self.models:
            fail(node.loc, f"model '{name}' defined twice")
        model = ModelDef(name, [], None, {}, node.loc)
        for child in node.children:
            words = child.text.split()
            if words[0] == "shared-by":
                model.shared_by += words[1:]
            elif words[0] == "known_apis":
                model.known_apis = [parse_version(w, child.loc) for w in words[1:]]
            elif words[0] == "version":
                v = self.load_version(name, child)
                if (v.major, v.minor) in model.versions:
                    fail(child.loc, f"{name} {v.major}.{v.minor} defined twice")
                model.versions[(v.major, v.minor)] = v
            else:
                fail(child.loc, f"unknown model directive '{words[0]}'")
        self.models[name] = model

    def load_version(self, model, node):
        m = re.match(r"^version\s+(\S+)(?:\s+from\s+(?:(\w+)\s+)?(\S+))?$", node.text)
        if not m:
            fail(node.loc, "a version reads: version X.Y [from [MODEL] X.Y]")
        major, minor = parse_version(m.group(1), node.loc)
        base = None
        if m.group(3):
            base = (m.group(2) or model,) + parse_version(m.group(3), node.loc)
        return VersionDef(model, major, minor, base, node.children, node.loc)

    # -- resolving ----------------------------------------------------------------------

    def catalogue(self, model, major, minor, where=None, chain=()):
        key = (model, major, minor)
        if key in self.resolved:
            return self.resolved[key]
        if key in chain:
            fail(where, f"{model} {major}.{minor} derives from itself")
        if model not in self.models:
            fail(where, f"unknown model '{model}'")
        vdef = self.models[model].versions.get((major, minor))
        if vdef is None:
            fail(where, f"{model} has no version {major}.{minor}")
        if vdef.base:
            base = self.catalogue(*vdef.base, where=vdef.loc, chain=chain + (key,))
            cat = copy.deepcopy(base)
            cat.model, cat.major, cat.minor, cat.loc = model, major, minor, vdef.loc
        else:
            cat = Catalogue(model, major, minor, [], [], vdef.loc)
        ctx = f"{model} {major}.{minor}"
        env = dict(self.lists)
        for node in vdef.body:
            self.apply_version_op(cat, node, env, ctx)
        for m in cat.messages:
            if m.copy_of:
                source = cat.message(m.copy_of, m.loc)
                if source.copy_of:
                    fail(m.loc, f"{ctx} {m.key}: copies '{source.key}', which is a copy itself")
                m.size = source.size
                m.fields = copy.deepcopy(source.fields)
        self.resolved[key] = cat
        return cat

    def apply_version_op(self, cat, node, env, ctx):
        text = substitute(node.text, env, node.loc)
        tokens = tokenize(text, node.loc)
        word = tokens[0]
        if word == "for":
            for env2 in loop_envs(tokens, env, node.loc):
                for child in node.children:
                    self.apply_version_op(cat, child, env2, ctx)
        elif word in ("enums", "enums+", "enums-"):
            self.apply_enums(cat, word, tokens[1:], node.loc, ctx)
        elif word == "message":
            self.add_message(cat, tokens[1:], node, env, ctx)
        elif word == "drop-message":
            if len(tokens) != 2:
                fail(node.loc, "drop-message KEY")
            msg = cat.message(tokens[1], node.loc)
            cat.messages.remove(msg)
        elif word == "in":
            if len(tokens) < 2:
                fail(node.loc, "in KEY [size=N] [id=N] [flags=r,w,tick]")
            msg = cat.message(tokens[1], node.loc)
            if msg.copy_of:
                fail(node.loc, f"{ctx} {msg.key}: a copy changes with '{msg.copy_of}' only")
            _, values = parse_attrs(tokens[2:], node.loc, keys=("size", "id", "flags"))
            if "size" in values:
                msg.size = to_int(values["size"], node.loc, "size")
            if "id" in values:
                msg.id = to_int(values["id"], node.loc, "id")
            if "flags" in values:
                flags = set(values["flags"].split(",")) - {""}
                msg.readable, msg.writable, msg.tick = ("r" in flags, "w" in flags, "tick" in flags)
            for child in node.children:
                self.apply_field_op(msg, child, env, f"{ctx} {msg.key}")
        else:
            fail(node.loc, f"unknown version directive '{word}'")

    def apply_enums(self, cat, word, idents, loc, ctx):
        for ident in idents:
            if word != "enums-" and ident not in self.enums:
                fail(loc, f"{ctx}: enumeration '{ident}' is not defined")
        if word == "enums":
            cat.enums = []
        for ident in idents:
            name = ident.partition("#")[0]
            held = [e for e in cat.enums if e.partition("#")[0] == name]
            if word == "enums-":
                if not held:
                    fail(loc, f"{ctx}: enumeration '{ident}' is not held")
                cat.enums.remove(held[0])
            else:
                if held and word == "enums":
                    fail(loc, f"{ctx}: two variants of '{name}'")
                if held:
                    cat.enums[cat.enums.index(held[0])] = ident
                else:
                    cat.enums.append(ident)

    def add_message(self, cat, tokens, node, env, ctx):
        if not tokens:
            fail(node.loc, "message KEY id=N [r] [w] [tick] size=N [after=KEY|before=KEY|first]")
        key = tokens[0]
        flags, values = parse_attrs(
            tokens[1:], node.loc, flags=("r", "w", "tick", "first"),
            keys=("id", "size", "after", "before", "copy"))
        if "id" not in values:
            fail(node.loc, f"{ctx} {key}: message without id")
        if "size" not in values and "copy" not in values:
            fail(node.loc, f"{ctx} {key}: message without size")
        for m in cat.messages:
            if m.key == key:
                fail(node.loc, f"{ctx}: message '{key}' defined twice")
        msg = Message(key, to_int(values["id"], node.loc, "id"), "r" in flags, "w" in flags,
                      "tick" in flags, to_int(values.get("size", "0"), node.loc, "size"), [],
                      values.get("copy"), node.loc)
        if msg.copy_of and node.children:
            fail(node.loc, f"{ctx} {key}: a copy has no fields of its own")
        mctx = f"{ctx} {key}"
        for child in node.children:
            msg.fields += self.expand_fields(child, env, mctx)
        index = len(cat.messages)
        if "first" in flags:
            index = 0
        elif "after" in values:
            index = cat.messages.index(cat.message(values["after"], node.loc)) + 1
        elif "before" in values:
            index = cat.messages.index(cat.message(values["before"], node.loc))
        cat.messages.insert(index, msg)

    def expand_fields(self, node, env, ctx):
        """Field lines, with for loops and fragment includes, in order."""
        text = substitute(node.text, env, node.loc)
        tokens = tokenize(text, node.loc)
        if tokens[0] == "for":
            out = []
            for env2 in loop_envs(tokens, env, node.loc):
                for child in node.children:
                    out += self.expand_fields(child, env2, ctx)
            return out
        if tokens[0] == "include":
            if len(tokens) < 2 or tokens[1] not in self.fragments:
                fail(node.loc, f"{ctx}: unknown fragment '{tokens[1] if len(tokens) > 1 else ''}'")
            frag = self.fragments[tokens[1]]
            env2 = dict(self.lists)
            for token in tokens[2:]:
                if "=" not in token:
                    fail(node.loc, f"fragment argument must read NAME=VALUE, not '{token}'")
                name, value = token.split("=", 1)
                if name not in frag.params:
                    fail(node.loc, f"fragment '{frag.name}' has no parameter '{name}'")
                value = unquote(value)
                env2[name] = int(value) if re.fullmatch(r"-?\d+", value) else value
            missing = [p for p in frag.params if p not in env2]
            if missing:
                fail(node.loc, f"fragment '{frag.name}' needs {', '.join(missing)}")
            out = []
            for child in frag.body:
                out += self.expand_fields(child, env2, ctx)
            return out
        if not tokens[0].startswith("/"):
            fail(node.loc, f"{ctx}: expected a field (beginning with '/'), not '{tokens[0]}'")
        if node.children:
            fail(node.loc, f"{ctx}: a field line has no children")
        return [parse_field_line(text, node.loc)]

    def apply_field_op(self, msg, node, env, ctx):
        text = substitute(node.text, env, node.loc)
        tokens = tokenize(text, node.loc)
        word = tokens[0]

        def find(key):
            for i, f in enumerate(msg.fields):
                if f.key == key:
                    return i
            fail(node.loc, f"{ctx}: no field '{key}'")

        def new_fields():
            out = []
            for child in node.children:
                out += self.expand_fields(child, env, ctx)
            if not out:
                fail(node.loc, f"{ctx}: '{word}' without fields")
            return out

        if word == "for":
            for env2 in loop_envs(tokens, env, node.loc):
                for child in node.children:
                    self.apply_field_op(msg, child, env2, ctx)
        elif word == "add":
            flags, values = parse_attrs(tokens[1:], node.loc, flags=("first",),
                                        keys=("after", "before"))
            if "after" in values:
                index = find(values["after"]) + 1
            elif "before" in values:
                index = find(values["before"])
            elif flags:
                index = 0
            else:
                index = len(msg.fields)
            msg.fields[index:index] = new_fields()
        elif word == "drop":
            if len(tokens) != 2:
                fail(node.loc, "drop KEY")
            del msg.fields[find(tokens[1])]
        elif word == "replace":
            if len(tokens) != 2:
                fail(node.loc, "replace KEY (new fields below)")
            index = find(tokens[1])
            msg.fields[index : index + 1] = new_fields()
        elif word == "change":
            if len(tokens) < 3:
                fail(node.loc, "change KEY attribute=value ...")
            f = msg.fields[find(tokens[1])]
            f.loc = node.loc
            for token in tokens[2:]:
                if "=" not in token:
                    fail(node.loc, f"change needs attribute=value, not '{token}'")
                name, value = token.split("=", 1)
                apply_field_attr(f, name, value, node.loc)
        elif word.startswith("/") or word == "include":
            fail(node.loc, f"{ctx}: fields inside 'in' go below add, replace or change")
        else:
            fail(node.loc, f"unknown field operation '{word}'")


def parse_version(text, loc):
    m = re.match(r"^(\d+)\.(\d+)$", text)
    if not m:
        fail(loc, f"version must read MAJOR.MINOR, not '{text}'")
    return int(m.group(1)), int(m.group(2))


def loop_envs(tokens, env, loc):
    """for VAR in A..B | for VAR in word word ..."""
    if len(tokens) < 4 or tokens[2] != "in":
        fail(loc, "a loop reads: for VAR in FIRST..LAST  or  for VAR in WORD WORD ...")
    var = tokens[1]
    if len(tokens) == 4 and re.fullmatch(r"-?\d+\.\.-?\d+", tokens[3]):
        first, last = (int(x) for x in tokens[3].split(".."))
        values = list(range(first, last + 1))
    else:
        values = [unquote(t) for t in tokens[3:]]
    for value in values:
        env2 = dict(env)
        env2[var] = value
        yield env2


# ---------------------------------------------------------------------------------------
# Checks


def int_range(letter, size):
    bits = 8 * size
    if letter == "i" or letter == "q":
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def check_field(f, msg, ctx, held_names):
    where = f"{f.loc}: {ctx} {msg.key} {f.key}"
    if not f.key.startswith("/"):
        fail(where, "a field key begins with '/'")
    if f.type not in TYPE_LETTERS or len(f.type) != 1:
        fail(where, f"unknown type letter '{f.type}'")
    if f.size <= 0:
        fail(where, "field size must be positive")
    if f.offset < 0 or f.offset + f.size > msg.size:
        fail(where, f"bytes {f.offset}..{f.offset + f.size - 1} lie outside the "
                    f"{msg.size}-byte message")
    letter = f.type
    if letter == "f" and f.size != 4:
        fail(where, "a float field has 4 bytes")
    if letter in "iunpq" and f.size not in INT_SIZES:
        fail(where, f"type {letter} needs 1, 2 or 4 bytes, not {f.size}")
    if letter in BIT_LETTERS:
        if f.pos is None:
            fail(where, f"type {letter} needs "
                        + {"b": "bit=N", "g": "bits=A..B"}.get(letter, "frac=N"))
        if letter == "b":
            if f.width is not None:
                fail(where, "type b takes one bit (bit=N), not a group")
            if f.pos >= 8 * f.size:
                fail(where, f"bit {f.pos} lies beyond the field's {8 * f.size} bits")
        elif letter == "g":
            if f.width is None:
                fail(where, "type g takes a bit group (bits=A..B)")
            if not 1 <= f.width <= 31:
                fail(where, f"bit group width {f.width} outside 1..31")
            if f.pos + f.width > 8 * f.size:
                fail(where, f"bits {f.pos}..{f.pos + f.width - 1} lie beyond the field's "
                            f"{8 * f.size} bits")
        else:
            if f.width is not None:
                fail(where, f"type {letter} takes fraction bits (frac=N)")
            if f.pos > 31:
                fail(where, f"{f.pos} fraction bits are too many")
    elif f.pos is not None:
        fail(where, f"type {letter} has no bit descriptor")

    if f.limits is not None:
        lim = f.limits
        if letter in "bc":
            fail(where, f"type {letter} takes no limits")
        want = "float" if letter in FLOAT_LETTERS else "int"
        if lim.kind != want:
            fail(where, f"limits {lim.text} must be {'float (suffix f)' if want == 'float' else 'integer'}"
                        f" for type {letter}")
        if lim.lo > lim.hi:
            fail(where, f"limits {lim.text}: minimum above maximum")
        if lim.step <= 0:
            fail(where, f"limits {lim.text}: step must be positive")
        if letter in "iu":
            lo, hi = int_range(letter, min(f.size, 4))
            if lim.lo < lo or lim.hi > hi:
                fail(where, f"limits {lim.text} do not fit a {f.size}-byte {letter} field")
        elif letter == "g":
            if lim.lo < 0 or lim.hi >= (1 << f.width):
                fail(where, f"limits {lim.text} do not fit {f.width} bits")
        elif letter in FIXED_LETTERS:
            scale = 1 << f.pos
            raw = [lim.lo * scale, lim.hi * scale]
            if letter == "n":
                raw = [-lim.hi * scale, -lim.lo * scale]
            lo, hi = int_range("q" if letter == "q" else "u", f.size)
            if raw[0] < lo or raw[1] > hi:
                fail(where, f"limits {lim.text} do not fit a {f.size}-byte {letter} field "
                            f"with {f.pos} fraction bits")

    if f.enum is not None:
        if letter not in "ugb":
            fail(where, f"an enumeration belongs to a u, g or b field, not {letter}")
        if f.enum not in held_names:
            fail(where, f"unknown enumeration '{f.enum}'")


def check_catalogue(cat, descriptions):
    ctx = f"{cat.model} {cat.version}"
    keys, ids = set(), {}
    held = {e.partition("#")[0]: e for e in cat.enums}
    used = set()
    for msg in cat.messages:
        where = f"{msg.loc}: {ctx} {msg.key}"
        if not re.fullmatch(r"/[^/]+", msg.key):
            fail(where, "a message key is one path segment beginning with '/'")
        if msg.key in keys:
            fail(where, "message key used twice")
        keys.add(msg.key)
        if not 0 <= msg.id <= 255:
            fail(where, f"message id {msg.id} outside 0..255")
        if msg.id in ids:
            fail(where, f"message id {msg.id} already used by '{ids[msg.id]}'")
        ids[msg.id] = msg.key
        if msg.size <= 0:
            fail(where, "message size must be positive")
        field_keys = set()
        occupied = {}
        for f in msg.fields:
            fwhere = f"{f.loc}: {ctx} {msg.key} {f.key}"
            if f.key in field_keys:
                fail(fwhere, "field key used twice in its message")
            field_keys.add(f.key)
            check_field(f, msg, ctx, descriptions.enum_names)
            if f.enum in held:
                used.add(f.enum)
            base = 8 * f.offset
            if f.type == "b":
                bits = [base + f.pos]
            elif f.type == "g":
                bits = range(base + f.pos, base + f.pos + f.width)
            else:
                bits = range(base, base + 8 * f.size)
            for bit in bits:
                if bit in occupied:
                    fail(fwhere, f"overlaps '{occupied[bit]}' (byte {bit // 8}, bit {bit % 8})")
                occupied[bit] = f.key
    for name, ident in held.items():
        if name not in used:
            fail(cat.loc, f"{ctx}: enumeration '{ident}' is held but no field uses it")


class Tables:
    """The published message tables: per model and version the message order, header values,
    sizes and field counts."""

    def __init__(self, path):
        self.columns = {}  # (model, major, minor) -> (loc, [(key, header, size, count)])
        for node in read_tree(path):
            words = node.text.split()
            if words[0] != "table" or len(words) < 2:
                fail(node.loc, "a table reads: table MODEL [MODEL ...]")
            models = words[1:]
            if not node.children or not node.children[0].text.startswith("versions "):
                fail(node.loc, "a table begins with: versions X.Y ...")
            versions = [parse_version(v, node.loc) for v in node.children[0].text.split()[1:]]
            rows = []
            for row in node.children[1:]:
                tokens = row.text.split()
                key = tokens[0]
                head = tokens[1 : len(tokens) - len(versions)]
                cells = tokens[len(tokens) - len(versions):]
                if len(tokens) < 1 + len(versions):
                    fail(row.loc, f"row '{key}' needs {len(versions)} cells")
                flags, values = parse_attrs(head, row.loc, flags=("r", "w", "tick"), keys=("id",))
                header = (to_int(values.get("id", "-1"), row.loc, "id"),
                          "r" in flags, "w" in flags, "tick" in flags)
                rows.append((key, header, cells, row.loc))
            for col, version in enumerate(versions):
                entries = []
                for key, header, cells, loc in rows:
                    cell = cells[col]
                    if cell == "-":
                        continue
                    m = re.fullmatch(r"(\d+)/(\d+)", cell)
                    if not m:
                        fail(loc, f"cell '{cell}' must read SIZE/FIELDS or -")
                    entries.append((key, header, int(m.group(1)), int(m.group(2))))
                for model in models:
                    k = (model,) + version
                    if k in self.columns:
                        fail(node.loc, f"{model} {version[0]}.{version[1]} in two tables")
                    self.columns[k] = (node.loc, entries)

    def check(self, cat):
        ctx = f"{cat.model} {cat.version}"
        k = (cat.model, cat.major, cat.minor)
        if k not in self.columns:
            fail(cat.loc, f"{ctx}: no message table lists this version")
        _, expected = self.columns[k]
        got = [m.key for m in cat.messages]
        want = [e[0] for e in expected]
        if got != want:
            fail(cat.loc, f"{ctx}: messages {got} differ from the table's {want}")
        for msg, (key, header, size, count) in zip(cat.messages, expected):
            where = f"{msg.loc}: {ctx} {msg.key}"
            if msg.size != size:
                fail(where, f"size {msg.size} bytes, the table says {size}")
            if len(msg.fields) != count:
                fail(where, f"{len(msg.fields)} fields, the table says {count}")
            hid, r, w, tick = header
            if hid >= 0 and msg.id != hid:
                fail(where, f"id {msg.id}, the table says {hid}")
            if (msg.readable, msg.writable, msg.tick) != (r, w, tick):
                fail(where, "readable/writable/tick flags differ from the table")


# ---------------------------------------------------------------------------------------
# C++ output

BANNER = "// Generated by models/catalogues/generate_catalogues.py from the catalogue descriptions.\n" \
         "// Do not edit: change the descriptions instead.\n"


def cpp_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= code < 127 and ch != "?":
            out.append(ch)
        elif ch == "?":
            out.append("\\?")  # keeps trigraph-like sequences inert
        elif code < 128:
            out.append(f"\\{code:03o}")
        else:
            out.extend(f"\\{b:03o}" for b in ch.encode("utf-8"))
    out.append('"')
    return "".join(out)


def float_literal(value):
    text = repr(float(value))
    if "e" not in text and "." not in text:
        text += ".0"
    return text + "f"


def ns(model, major, minor):
    return f"{model}::APIv{major}::Minor{minor}"


def unit_name(model, major, minor):
    return f"{model}_v{major}_{minor}.cpp"


def enum_order(cat):
    """The catalogue's enumerations in order of first use by its fields."""
    held = {e.partition("#")[0]: e for e in cat.enums}
    order = []
    for msg in cat.messages:
        for f in msg.fields:
            ident = held.get(f.enum)
            if ident and ident not in order:
                order.append(ident)
    return order


def records_name(model, major, minor):
    return f"{model}_v{major}_{minor}"


class TextTable:
    """One string table per catalogue: each distinct string once, referred to by offset."""

    def __init__(self):
        self.parts = []
        self.offsets = {}
        self.size = 0

    def ref(self, string):
        if string not in self.offsets:
            self.offsets[string] = self.size
            self.parts.append(string)
            self.size += len(string.encode("utf-8"))
        return f"{{{self.offsets[string]}, {len(string.encode('utf-8'))}}}"

    def lines(self):
        if not self.parts:
            return ['    ""']
        return [f"    {cpp_string(p)}\n" for p in self.parts]


MASK64 = (1 << 64) - 1
EMPTY_SLOT = 0xFFFF


def lane_keys(seed):
    """The ten 64-bit keys of the key hash, drawn from the seed by splitmix64
    (session/KeyHash.h draws the same)."""
    keys = []
    state = seed
    for _ in range(10):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        keys.append(z ^ (z >> 31))
    return keys


def fold(a, b):
    product = a * b
    return (product & MASK64) ^ (product >> 64)


def key_hash(key, k):
    """The key hash of session/KeyHash.h: 16 bytes per multiplication, the last 16 bytes
    read in one step (overlapping), the length in the final step."""
    n = len(key)

    def word(at, size=8):
        return int.from_bytes(key[at:at + size], "little")

    acc = 0
    if n > 16:
        i = lane = 0
        while True:
            acc += fold(word(i) ^ k[lane], word(i + 8) ^ k[lane + 1])
            i += 16
            lane = (lane + 2) & 7
            if n - i <= 16:
                break
        acc += fold(word(n - 16) ^ k[lane], word(n - 8) ^ k[lane + 1])
    elif n >= 8:
        acc += fold(word(0) ^ k[0], word(n - 8) ^ k[1])
    elif n >= 4:
        acc += fold(word(0, 4) ^ k[0], word(n - 4, 4) ^ k[1])
    elif n > 0:
        acc += fold((key[0] | key[n >> 1] << 8 | key[n - 1] << 16) ^ k[0], k[1])
    return fold((acc & MASK64) ^ k[8], n ^ k[9])


def perfect_key_index(keys):
    """A perfect hash over the full keys (bytes, in field order): the key's hash picks a
    bucket by its top bits, the bucket's displacement is XORed into its low bits, and that
    slot holds the key's ordinal. Returns (seed, bucket_bits, slot_bits, displacements,
    slots); a seed is tried after another until every bucket fits."""
    n = len(keys)
    if n >= EMPTY_SLOT:
        fail(None, f"{n} keys exceed the key index")
    slot_bits = max(1, (n + n // 4).bit_length())
    bucket_bits = max(1, (n // 2).bit_length())
    size = 1 << slot_bits
    mask = size - 1
    for seed in range(1000):
        k = lane_keys(seed)
        hashes = [key_hash(key, k) for key in keys]
        if len(set(hashes)) != n:
            continue
        buckets = {}
        for ordinal, h in enumerate(hashes):
            buckets.setdefault(h >> (64 - bucket_bits), []).append(ordinal)
        slots = [EMPTY_SLOT] * size
        displacements = [0] * (1 << bucket_bits)
        placed = True
        for b, members in sorted(buckets.items(), key=lambda item: (-len(item[1]), item[0])):
            lows = [hashes[o] & mask for o in members]
            if len(set(lows)) != len(lows):
                placed = False  # no displacement separates them
                break
            for d in range(size):
                if all(slots[low ^ d] == EMPTY_SLOT for low in lows):
                    for o, low in zip(members, lows):
                        slots[low ^ d] = o
                    displacements[b] = d
                    break
            else:
                placed = False
                break
        if placed:
            return seed, bucket_bits, slot_bits, displacements, slots
    fail(None, "no seed gives a perfect key index")


def uint16_array(name, values):
    out = [f"constexpr uint16_t {name}[] = {{\n"]
    for at in range(0, len(values), 16):
        out.append("    " + ", ".join(str(v) for v in values[at:at + 16]) + ",\n")
    out.append("};\n\n")
    return out


def render_unit(cat, descriptions):
    """The records of one catalogue. The unit includes nothing but the record types, so that
    it compiles fast; the model's unit builds the PackedStructView arrays from it."""
    enums = enum_order(cat)
    enum_index = {e.partition("#")[0]: i for i, e in enumerate(enums)}
    out = [BANNER, '#include "models/catalogues/CatalogueRecordTypes.h"\n\n',
           "namespace {\n\nusing namespace ORV::catalogue;\n\n"]

    text = TextTable()
    entries = []
    enum_records = []
    for ident in enums:
        variant = descriptions.enums[ident]
        enum_records.append(f"    {{{text.ref(variant.name)}, {len(entries)}, {len(variant.entries)}}},\n")
        entries += variant.entries
    entry_lines = [f"    {{{text.ref(n)}, {v}}},\n" for n, v in entries]

    limits = []
    limit_index = {}
    field_lines = []
    message_lines = []
    for msg in cat.messages:
        first = len(field_lines)
        for f in msg.fields:
            li = -1
            if f.limits is not None:
                lim = f.limits
                kind = "f" if f.type in FLOAT_LETTERS else ("i" if f.type == "i" else "u")
                if kind == "f":
                    rec = f"{{'f', 0, 0, 0, {float_literal(lim.lo)}, {float_literal(lim.hi)}, " \
                          f"{float_literal(lim.step)}}}"
                else:
                    rec = f"{{'{kind}', {lim.lo}, {lim.hi}, {lim.step}, 0.0f, 0.0f, 0.0f}}"
                if rec not in limit_index:
                    limit_index[rec] = len(limits)
                    limits.append(rec)
                li = limit_index[rec]
            ei = enum_index.get(f.enum, -1) if f.enum else -1
            has_bits = f.type in BIT_LETTERS
            field_lines.append(
                f"    {{{text.ref(f.key)}, {text.ref(f.description)}, {f.offset}, {f.size}, "
                f"'{f.type}', {f.pos if has_bits else 0}, {(f.width or 0) if has_bits else 0}, "
                f"{'true' if has_bits else 'false'}, {li}, {ei}}},\n")
        api_major = cat.major
        message_lines.append(
            f"    {{{text.ref(msg.key)}, {msg.id}, {str(msg.readable).lower()}, "
            f"{str(msg.writable).lower()}, {api_major}, {msg.size}, {str(msg.tick).lower()}, "
            f"{first}, {len(msg.fields)}}},\n")
    out.append("// Every string of the catalogue, back to back; records hold offsets into it.\n")
    out.append("constexpr char kText[] =\n")
    out += text.lines()
    out.append(";\n\n")
    if enums:
        out.append("constexpr EntryRecord kEntries[] = {\n")
        out += entry_lines
        out.append("};\n\nconstexpr EnumRecord kEnums[] = {\n")
        out += enum_records
        out.append("};\n\n")
    if limits:
        out.append("constexpr LimitsRecord kLimits[] = {\n")
        out += [f"    {rec},\n" for rec in limits]
        out.append("};\n\n")
    out.append("constexpr FieldRecord kFields[] = {\n")
    out += field_lines
    out.append("};\n\nconstexpr MessageRecord kMessages[] = {\n")
    out += message_lines
    out.append("};\n\n")
    full_keys = [(msg.key + f.key).encode("utf-8") for msg in cat.messages for f in msg.fields]
    seed, bucket_bits, slot_bits, displacements, slots = perfect_key_index(full_keys)
    out.append("// The perfect hash over the full keys (session/KeyHash.h): displacement per bucket,\n"
               "// and the ordinal of the field each slot holds (65535 for none).\n")
    out += uint16_array("kKeyDisplacements", displacements)
    out += uint16_array("kKeySlots", slots)
    out.append("} // namespace\n\n")

    def ref(name, count):
        return f"{name}, {count}" if count else "nullptr, 0"

    name = records_name(cat.model, cat.major, cat.minor)
    out.append("namespace ORV::catalogue::records {\n\n")
    out.append(f"extern const CatalogueRecords {name};\n")
    out.append(f"constinit const CatalogueRecords {name} = {{\n"
               f"    kText, kMessages, {len(cat.messages)}, kFields, {len(field_lines)},\n"
               f"    {ref('kLimits', len(limits))}, {ref('kEnums', len(enums))}, "
               f"{ref('kEntries', len(entries))},\n"
               f"    {{{seed}u, {bucket_bits}, {slot_bits}, kKeyDisplacements, kKeySlots}}}};\n\n")
    out.append("} // namespace ORV::catalogue::records\n")
    return "".join(out)


def render_model_header(model, owner, versions, sizes, known_apis):
    """versions: [(major, minor)] in ascending order; sizes: (major, minor) -> (messages, enums)."""
    out = ["#pragma once\n\n", BANNER, "\n#include <VexaAPI/CatalogueTypes.h>\n"]
    if owner != model:
        out.append(f"#include <VexaAPI/Catalogues/{owner}.h>\n")
    out.append(f"\nnamespace ORV::{model} {{\n\n")
    if owner == model:
        out.append("// Each catalogue is built the first time it is looked at (CatalogueArray).\n\n")
    for major, minor in versions:
        n_msg, n_enum = sizes[(major, minor)]
        out.append(f"namespace APIv{major}::Minor{minor} {{\n")
        if owner == model:
            out.append(f"extern VEXAAPI_EXPORT const EnumCatalogue<{n_enum}> enums;\n")
            out.append(f"extern VEXAAPI_EXPORT const MessageCatalogue<{n_msg}> api;\n")
        else:
            out.append("// Equal to the catalogue of " + owner + " and stored once.\n")
            out.append(f"inline constexpr const EnumCatalogue<{n_enum}>& enums =\n"
                       f"    ::ORV::{ns(owner, major, minor)}::enums;\n")
            out.append(f"inline constexpr const MessageCatalogue<{n_msg}>& api =\n"
                       f"    ::ORV::{ns(owner, major, minor)}::api;\n")
        out.append(f"}} // namespace APIv{major}::Minor{minor}\n\n")
    if known_apis is not None:
        out.append("// Built with every catalogue it names the first time it is looked at.\n")
        out.append(f"extern VEXAAPI_EXPORT const KnownApiTable<{len(known_apis)}> known_apis;\n\n")
    out.append(f"}} // namespace ORV::{model}\n")
    return "".join(out)


def lazy_name(model, major, minor):
    return f"{model}_v{major}_{minor}"


def render_model_unit(model, versions, sizes):
    """The catalogues of one model: descriptions of what to build on first use."""
    out = [BANNER, f"#include <VexaAPI/Catalogues/{model}.h>\n",
           '#include "catalogues/CatalogueDescriptions.h"\n\n',
           "namespace ORV::catalogue::records {\n"]
    out += [f"extern const CatalogueRecords {records_name(model, *v)};\n" for v in versions]
    out.append("} // namespace ORV::catalogue::records\n\n")
    out.append("namespace ORV::catalogue::lazy {\n")
    for major, minor in versions:
        n_msg, n_enum = sizes[(major, minor)]
        out.append(f"constinit const LazyCatalogue {lazy_name(model, major, minor)}{{"
                   f"records::{records_name(model, major, minor)}, {n_msg}, {n_enum}}};\n")
    out.append("} // namespace ORV::catalogue::lazy\n\n")
    for major, minor in versions:
        n_msg, n_enum = sizes[(major, minor)]
        lazy = f"catalogue::lazy::{lazy_name(model, major, minor)}"
        out.append(f"namespace ORV::{ns(model, major, minor)} {{\n")
        out.append(f"constinit const EnumCatalogue<{n_enum}> enums{{{lazy}}};\n")
        out.append(f"constinit const MessageCatalogue<{n_msg}> api{{{lazy}}};\n")
        out.append(f"}} // namespace ORV::{ns(model, major, minor)}\n\n")
    return "".join(out)


def render_known_apis(models, owners):
    out = [BANNER, "#include <VexaAPI/Catalogues.h>\n",
           '#include "catalogues/CatalogueDescriptions.h"\n\n']
    for name, known in models:
        owner = owners.get(name, name)
        out.append(f"namespace ORV::catalogue::lazy {{\n\n")
        out.append(f"constinit const KnownApiRecord {name}_known[] = {{\n")
        for major, minor in known:
            out.append(f"    {{OrvaneDeviceVersionPair{{{major}, {minor}}}, "
                       f"&{lazy_name(owner, major, minor)}}},\n")
        out.append("};\n")
        out.append(f"constinit const LazyKnownApis {name}_knownApis{{{name}_known, {len(known)}}};\n\n")
        out.append("} // namespace ORV::catalogue::lazy\n\n")
        out.append(f"namespace ORV::catalogue::versions {{\n\n")
        out.append(f"constinit const std::array<KnownApi, {len(known)}> {name} = {{{{\n")
        for major, minor in known:
            out.append(f"    KnownApi{{OrvaneDeviceVersionPair{{{major}, {minor}}}, {{}}}},\n")
        out.append("}};\n\n")
        out.append("} // namespace ORV::catalogue::versions\n\n")
        out.append(f"namespace ORV::{name} {{\n\n")
        out.append(f"constinit const KnownApiTable<{len(known)}> known_apis{{"
                   f"catalogue::lazy::{name}_knownApis}};\n\n")
        out.append(f"}} // namespace ORV::{name}\n\n")
    return "".join(out)


def render_descriptions_header(models, lazies):
    """Internal: the lazy catalogues and the versions-only known_apis tables (the library
    lists simulated devices from these without building a catalogue)."""
    out = ["#pragma once\n\n", BANNER, '\n#include "models/catalogues/CatalogueRecords.h"\n\n'
           "#include <array>\n\n"]
    out.append("namespace ORV::catalogue::lazy {\n")
    out += [f"extern const LazyCatalogue {l};\n" for l in lazies]
    out.append("} // namespace ORV::catalogue::lazy\n\n")
    out.append("namespace ORV::catalogue::versions {\n")
    out += [f"extern const std::array<KnownApi, {len(known)}> {name};\n" for name, known in models]
    out.append("} // namespace ORV::catalogue::versions\n")
    return "".join(out)


def render_all_header(models):
    out = ["#pragma once\n\n", BANNER, "\n// Every message catalogue of every model and API version, and the per-model\n"
           "// known_apis tables that map a reported API version to its catalogue.\n"]
    out += [f"#include <VexaAPI/Catalogues/{m}.h>\n" for m in models]
    return "".join(out)


# ---------------------------------------------------------------------------------------
# Driver


def build(descriptions_dir, tables_path):
    """Loads and checks everything; returns {relative path: content}."""
    d = Descriptions()
    files = sorted(p for p in os.listdir(descriptions_dir) if p.endswith(".cat"))
    if not files:
        fail(descriptions_dir, "no *.cat description files")
    for name in files:
        d.load(os.path.join(descriptions_dir, name))
    tables = Tables(tables_path)

    owners = {}
    for model in d.models.values():
        for other in model.shared_by:
            if other in d.models or other in owners:
                fail(model.loc, f"'{other}' shares catalogues but is defined elsewhere too")
            owners[other] = model.name

    outputs = {}
    lazies = []
    all_models = []
    known = []
    for model in d.models.values():
        versions = sorted(model.versions)
        sizes = {}
        for major, minor in versions:
            cat = d.catalogue(model.name, major, minor)
            check_catalogue(cat, d)
            tables.check(cat)
            for alias in model.shared_by:
                alias_cat = copy.copy(cat)
                alias_cat.model = alias
                tables.check(alias_cat)
            sizes[(major, minor)] = (len(cat.messages), len(enum_order(cat)))
            lazies.append(lazy_name(model.name, major, minor))
            outputs[os.path.join("catalogues", unit_name(model.name, major, minor))] = \
                render_unit(cat, d)
        outputs[os.path.join("catalogues", f"{model.name}.cpp")] = render_model_unit(
            model.name, versions, sizes)
        if model.known_apis is not None:
            for v in model.known_apis:
                if v not in model.versions:
                    fail(model.loc, f"{model.name}: known_apis names {v[0]}.{v[1]}, which is not defined")
        for name in [model.name] + model.shared_by:
            outputs[os.path.join("VexaAPI", "Catalogues", f"{name}.h")] = render_model_header(
                name, model.name, versions, sizes, model.known_apis)
            all_models.append(name)
            if model.known_apis is not None:
                known.append((name, model.known_apis))
    for (model, major, minor) in tables.columns:
        owner = owners.get(model, model)
        if owner not in d.models or (major, minor) not in d.models[owner].versions:
            fail(tables_path, f"the tables list {model} {major}.{minor}, which no description defines")
    outputs[os.path.join("VexaAPI", "Catalogues.h")] = render_all_header(all_models)
    outputs[os.path.join("catalogues", "KnownApis.cpp")] = render_known_apis(known, owners)
    outputs[os.path.join("catalogues", "CatalogueDescriptions.h")] = render_descriptions_header(
        known, lazies)
    return outputs


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--descriptions", required=True)
    parser.add_argument("--tables", required=True)
    parser.add_argument("--out", help="output directory")
    parser.add_argument("--list-outputs", action="store_true",
                        help="print the files that would be written, one per line")
    parser.add_argument("--stamp", help="file to touch after a successful run")
    args = parser.parse_args(argv)
    try:
        outputs = build(args.descriptions, args.tables)
    except DescriptionError as e:
        print(f"catalogue description error: {e}", file=sys.stderr)
        return 1
    if args.list_outputs:
        for rel in sorted(outputs):
            print(rel.replace(os.sep, "/"))
        return 0
    if not args.out:
        parser.error("--out is required unless --list-outputs is given")
    for rel, content in outputs.items():
        write_if_changed(os.path.join(args.out, rel), content)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
