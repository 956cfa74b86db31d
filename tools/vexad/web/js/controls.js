// One control per parameter, chosen from its type, access and limits: a fader with step and
// unit, a toggle, an enumeration select, a text field or a read-only value. Every control
// sends a change at once and then shows what the device read back.

let nextId = 0;

export function labelOf(key, group) {
  const rest = key.startsWith(group + '/') ? key.slice(group.length + 1) : key.replace(/^\//, '');
  return rest.replaceAll('/', ' › ').replaceAll('_', ' ');
}

function entriesOf(param) {
  return Object.entries(param.entries || {}).sort((a, b) => a[1] - b[1]);
}

function throttle(fn, ms) {
  let timer = null;
  let pending = null;
  return (...args) => {
    pending = args;
    if (timer) return;
    fn(...pending);
    pending = null;
    timer = setTimeout(function flush() {
      timer = null;
      if (pending) {
        fn(...pending);
        pending = null;
        timer = setTimeout(flush, ms);
      }
    }, ms);
  };
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name in node && typeof value !== 'string') node[name] = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}
export { element };

function kindOf(param) {
  if (!param.readable && param.writable) return 'trigger';
  if (!param.writable) return 'readonly';
  if (param.entries) return 'select';
  if (param.type === 'bool') return 'toggle';
  if (param.type === 'str') return 'text';
  const limits = param.limits;
  if (limits && typeof limits.min === 'number' && typeof limits.max === 'number') {
    const step = limits.step || 1;
    if ((limits.max - limits.min) / step <= 20000) return 'fader';
  }
  return 'number';
}

// The value a control holds, in the form the API takes.
function numberValue(param, text) {
  const n = Number(text);
  return param.type === 'float' ? n : Math.round(n);
}

// Builds the control of `param` (a GET /params entry). `send(key, value)` returns a promise of
// the read-back entry. Returns {element, update(entry)}.
export function createControl(param, group, send) {
  const id = `c${nextId++}`;
  const kind = kindOf(param);
  const row = element('div', { class: `control control-${kind}`, 'data-key': param.key });
  const label = element('label', { for: id, text: labelOf(param.key, group) });
  if (param.description) label.title = `${param.key}\n${param.description}`;
  else label.title = param.key;
  const readout = element('output', { class: 'readout', for: id, 'aria-live': 'off' });
  row.append(label);

  let input;
  let dragging = false;
  let current = param;
  const fail = (error) => {
    row.classList.add('refused');
    readout.textContent = current.text ?? '';
    row.dispatchEvent(new CustomEvent('control-error', { bubbles: true, detail: error }));
    setTimeout(() => row.classList.remove('refused'), 1200);
  };
  const commit = (value) => {
    row.classList.add('sending');
    return send(param.key, value)
      .then((entry) => {
        row.classList.remove('sending');
        if (entry) update(entry);
      })
      .catch((error) => {
        row.classList.remove('sending');
        update(current);
        fail(error);
      });
  };

  switch (kind) {
    case 'fader': {
      const { min, max, step } = param.limits;
      input = element('input', { id, type: 'range', min: String(min), max: String(max),
                                 step: String(step || 1), class: 'fader' });
      const sendThrottled = throttle((value) => commit(value), 60);
      input.addEventListener('input', () => {
        readout.textContent = `${input.value}${param.unit ? ' ' + param.unit : ''}`;
        sendThrottled(numberValue(param, input.value));
      });
      input.addEventListener('pointerdown', () => { dragging = true; });
      const release = () => {
        if (!dragging) return;
        dragging = false;
        update(current);
      };
      input.addEventListener('pointerup', release);
      input.addEventListener('pointercancel', release);
      input.addEventListener('blur', release);
      row.append(input, readout);
      break;
    }
    case 'number': {
      input = element('input', { id, type: 'number', class: 'number', inputmode: 'decimal' });
      if (param.limits) {
        input.min = String(param.limits.min);
        input.max = String(param.limits.max);
        input.step = param.type === 'float' ? 'any' : String(param.limits.step || 1);
      }
      input.addEventListener('change', () => commit(numberValue(param, input.value)));
      row.append(input, readout);
      break;
    }
    case 'toggle': {
      input = element('input', { id, type: 'checkbox', role: 'switch', class: 'toggle' });
      input.addEventListener('change', () => commit(input.checked));
      row.append(input, readout);
      break;
    }
    case 'select': {
      input = element('select', { id, class: 'select' });
      for (const [name, value] of entriesOf(param)) {
        input.append(element('option', { value: name, text: name.replaceAll('_', ' ') }));
        void value;
      }
      input.addEventListener('change', () => commit(input.value));
      row.append(input);
      break;
    }
    case 'text': {
      input = element('input', { id, type: 'text', class: 'text', spellcheck: 'false' });
      if (param.length) input.maxLength = param.length;
      input.addEventListener('change', () => commit(input.value));
      row.append(input);
      break;
    }
    case 'trigger': {
      // A write-only value (a command): choose it, then send it.
      if (param.entries) {
        input = element('select', { id, class: 'select' });
        for (const [name] of entriesOf(param)) {
          input.append(element('option', { value: name, text: name.replaceAll('_', ' ') }));
        }
      } else if (param.type === 'bool') {
        input = element('select', { id, class: 'select' }, [
          element('option', { value: 'true', text: 'on' }),
          element('option', { value: 'false', text: 'off' }),
        ]);
      } else {
        input = element('input', { id, type: param.type === 'str' ? 'text' : 'number',
                                   class: 'number' });
      }
      const button = element('button', { type: 'button', class: 'send', text: 'Send' });
      button.setAttribute('aria-label', `Send ${labelOf(param.key, group)}`);
      button.addEventListener('click', () => {
        let value = input.value;
        if (!param.entries && param.type !== 'str' && param.type !== 'bool') {
          value = numberValue(param, value);
        } else if (param.type === 'bool' && !param.entries) {
          value = value === 'true';
        }
        commit(value).then(() => {
          readout.textContent = 'sent';
        });
      });
      row.append(input, button, readout);
      break;
    }
    default: {
      readout.id = id;
      readout.classList.add('value');
      row.append(readout);
    }
  }

  function update(entry) {
    current = { ...current, ...entry };
    const text = current.text ?? '';
    if (kind === 'readonly' || kind === 'fader' || kind === 'number' || kind === 'toggle') {
      readout.textContent = kind === 'toggle' ? (current.value ? 'on' : 'off') : text;
    }
    if (!input || kind === 'trigger') return;
    if (kind === 'toggle') {
      input.checked = Boolean(current.value);
    } else if (kind === 'select') {
      if (current.enum && current.enum !== '!INVALID!') input.value = current.enum;
    } else if (kind === 'fader') {
      // Never pull the fader from under the pointer that moves it.
      if (!dragging) input.value = String(current.value);
    } else if (document.activeElement !== input) {
      input.value = current.value ?? '';
    }
  }
  if (kind !== 'trigger') update(param);
  return { element: row, update, kind };
}
