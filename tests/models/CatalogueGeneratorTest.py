#!/usr/bin/env python3
"""The catalogue generator accepts a good description and refuses broken ones with a message
that names the model, version, message and field. Usage: CatalogueGeneratorTest.py GENERATOR"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = None

GOOD = """
enum mode_e#1 OFF=0 ON=1
enum mode_e#2 extends #1 AUTO=2

model TestModel
    known_apis 1.1 1.0
    version 1.0
        enums mode_e#1
        message /config id=0 r w tick size=8
            /gain 0 2 q frac=8 lim=0f..40f/0.5f "Gain in dB"
            /mute 2 1 b bit=0 "Mute"
            /lock 2 1 b bit=1
            /mode 3 1 g bits=0..1 lim=0..1/1 enum=mode_e
            /name 4 4 c
        message /version id=10 r size=2
            for n in 0..1
                /v/{n} {n} 1 u
    version 1.1 from 1.0
        enums+ mode_e#2
        in /config
            change /mode lim=0..2/1
"""

TABLES = """
table TestModel
    versions 1.0 1.1
    /config id=0 r w tick  8/5 8/5
    /version id=10 r       2/2 2/2
"""


def run(description, tables=TABLES):
    with tempfile.TemporaryDirectory() as tmp:
        desc_dir = os.path.join(tmp, "desc")
        os.mkdir(desc_dir)
        with open(os.path.join(desc_dir, "test.cat"), "w") as f:
            f.write(description)
        tables_path = os.path.join(tmp, "tables.txt")
        with open(tables_path, "w") as f:
            f.write(tables)
        out = os.path.join(tmp, "out")
        proc = subprocess.run(
            [sys.executable, GENERATOR, "--descriptions", desc_dir, "--tables", tables_path,
             "--out", out],
            capture_output=True, text=True)
        files = []
        for root, _, names in os.walk(out):
            files += [os.path.relpath(os.path.join(root, n), out) for n in names]
        return proc.returncode, proc.stderr, sorted(files)


class GeneratorTest(unittest.TestCase):
    def test_good_description_generates_one_unit_per_version_and_the_headers(self):
        code, err, files = run(GOOD)
        self.assertEqual(code, 0, err)
        self.assertEqual(files, [
            "VexaAPI/Catalogues.h", "VexaAPI/Catalogues/TestModel.h",
            "catalogues/CatalogueDescriptions.h", "catalogues/KnownApis.cpp", "catalogues/TestModel.cpp", "catalogues/TestModel_v1_0.cpp",
            "catalogues/TestModel_v1_1.cpp"])

    def test_broken_descriptions_are_refused_with_their_place(self):
        # (what is broken, text replaced, replacement, words the message must carry)
        cases = [
            ("message key twice", "message /version id=10", "message /config id=10",
             ["TestModel 1.0", "/config", "defined twice"]),
            ("message id twice", "/version id=10 r size=2", "/version id=0 r size=2",
             ["TestModel 1.0", "/version", "id 0"]),
            ("message key with two segments", "message /version", "message /ver/sion",
             ["TestModel 1.0", "/ver/sion", "one path segment"]),
            ("field key twice", "/lock 2 1 b bit=1", "/mute 2 1 b bit=1",
             ["TestModel 1.0", "/config", "/mute", "twice"]),
            ("field beyond its message", "/name 4 4 c", "/name 4 5 c",
             ["TestModel 1.0", "/config", "/name", "outside"]),
            ("bit beyond its field", "/lock 2 1 b bit=1", "/lock 2 1 b bit=8",
             ["TestModel 1.0", "/config", "/lock", "bit 8"]),
            ("bit group beyond its field", "bits=0..1", "bits=7..8",
             ["TestModel 1.0", "/config", "/mode", "bits 7..8"]),
            ("fixed point without fraction bits", "/gain 0 2 q frac=8", "/gain 0 2 q",
             ["TestModel 1.0", "/config", "/gain", "frac"]),
            ("float limits on an unsigned field", "lim=0..1/1 enum", "lim=0f..1f/1f enum",
             ["TestModel 1.0", "/config", "/mode", "integer"]),
            ("integer limits on a fixed-point field", "lim=0f..40f/0.5f", "lim=0..40/1",
             ["TestModel 1.0", "/config", "/gain", "float"]),
            ("limits that the field cannot hold", "lim=0f..40f/0.5f", "lim=0f..400f/0.5f",
             ["TestModel 1.0", "/config", "/gain", "do not fit"]),
            ("minimum above maximum", "lim=0f..40f/0.5f", "lim=40f..0f/0.5f",
             ["TestModel 1.0", "/gain", "minimum above maximum"]),
            ("enumeration on a signed field", "/mode 3 1 g bits=0..1 lim=0..1/1 enum=mode_e",
             "/mode 3 1 i lim=0..1/1 enum=mode_e", ["TestModel 1.0", "/config", "/mode", "enumeration"]),
            ("overlapping fields", "/name 4 4 c", "/name 3 4 c",
             ["TestModel 1.0", "/config", "/name", "overlaps '/mode'"]),
            ("two bit fields on one bit", "/lock 2 1 b bit=1", "/lock 2 1 b bit=0",
             ["TestModel 1.0", "/config", "/lock", "overlaps '/mute'"]),
            ("size differs from the table", "size=8", "size=9",
             ["TestModel 1.0", "/config", "size 9", "table says 8"]),
            ("field count differs from the table", "            /name 4 4 c\n", "",
             ["TestModel 1.0", "/config", "4 fields", "table says 5"]),
            ("change of a field that does not exist", "change /mode", "change /moda",
             ["TestModel 1.1", "/config", "no field '/moda'"]),
            ("a change that breaks a rule in a later version", "change /mode lim=0..2/1",
             "change /mode lim=0..4/1", ["TestModel 1.1", "/config", "/mode", "do not fit"]),
            ("unknown enumeration variant", "enums+ mode_e#2", "enums+ mode_e#3",
             ["TestModel 1.1", "mode_e#3"]),
        ]
        for what, old, new, words in cases:
            with self.subTest(what):
                self.assertIn(old, GOOD)
                code, err, files = run(GOOD.replace(old, new, 1))
                self.assertEqual(code, 1, f"accepted: {what}")
                self.assertEqual(files, [], "nothing is written when a description is refused")
                for word in words:
                    self.assertIn(word, err)

    def test_a_version_the_tables_do_not_list_is_refused(self):
        code, err, _ = run(GOOD, TABLES.replace("versions 1.0 1.1", "versions 1.0 1.2"))
        self.assertEqual(code, 1)
        self.assertIn("TestModel 1.1", err)

    def test_a_message_in_the_wrong_order_is_refused(self):
        tables = TABLES.replace("    /config id=0 r w tick  8/5 8/5\n", "") + \
            "    /config id=0 r w tick  8/5 8/5\n"
        code, err, _ = run(GOOD, tables)
        self.assertEqual(code, 1)
        self.assertIn("differ from the table", err)


def generator_module():
    spec = importlib.util.spec_from_file_location("generate_catalogues", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class KeyIndexTest(unittest.TestCase):
    """The perfect key index puts every key of a set in a slot of its own, the slot that the
    lookup computes from the key's hash."""

    def test_every_key_has_its_own_slot(self):
        g = generator_module()
        cases = [
            ("one key", [b"/m/a"]),
            ("every length up to 40, short keys included", [b"/" + b"k" * n for n in range(40)]),
            ("thousands of keys that differ in one digit",
             [f"/mixer/{n}/gain_dB".encode() for n in range(3000)]),
            ("keys that differ in their last byte only",
             [b"/a/" + b"x" * 30 + bytes([c]) for c in range(33, 127)]),
        ]
        for what, keys in cases:
            with self.subTest(what):
                seed, bucket_bits, slot_bits, displacements, slots = g.perfect_key_index(keys)
                k = g.lane_keys(seed)
                mask = (1 << slot_bits) - 1
                for ordinal, key in enumerate(keys):
                    h = g.key_hash(key, k)
                    slot = (h ^ displacements[h >> (64 - bucket_bits)]) & mask
                    self.assertEqual(slots[slot], ordinal, key)
                self.assertEqual(sum(s != g.EMPTY_SLOT for s in slots), len(keys))


if __name__ == "__main__":
    GENERATOR = sys.argv.pop(1)
    unittest.main(verbosity=2)
