// The page of one device, generated from its catalogue: a section per first key component,
// a strip per second component, a control per key; live meters, changes from elsewhere as
// they happen, and the firmware and profile panels.
import { api } from './api.js';
import { createControl, element } from './controls.js';
import { badges } from './device-list.js';
import { createFirmwarePanel } from './firmware-panel.js';
import { MeterBank } from './meters.js';
import { createProfilePanel } from './profile-panel.js';

const SECTION_NAMES = {
  input: 'Inputs', output: 'Outputs', routing: 'Routing', mixer: 'Mixer', effects: 'Effects',
  fx: 'Effects', led: 'LEDs', leds: 'LEDs', level: 'Levels', version: 'Version', config: 'Settings',
  status: 'Status', device: 'Device', dsp: 'DSP',
};

function sectionOf(key) {
  return key.split('/')[1] || '';
}

function sectionTitle(name) {
  return SECTION_NAMES[name] || name.replaceAll('_', ' ').replace(/^./, (c) => c.toUpperCase());
}

// The strip a key belongs to: its first two components, or the section itself for keys
// directly under it.
function groupOf(key) {
  const parts = key.split('/');
  return parts.length > 3 ? `/${parts[1]}/${parts[2]}` : `/${parts[1]}`;
}

export class DevicePage {
  // `prefetched`: a promise of the device's parameters already on its way, or nothing.
  constructor(main, device, events, toast, prefetched) {
    this.prefetched = prefetched;
    this.main = main;
    this.device = device;
    this.events = events;
    this.toast = toast;
    this.params = new Map();
    this.controls = new Map();
    this.sections = [];
    this.active = null;
    this.disposers = [];
    this.queue = Promise.resolve();
  }

  async show() {
    const { device, main } = this;
    const header = element('header', { class: 'device-header' }, [
      element('div', {}, [element('h1', { text: device.model }),
                          element('p', { class: 'serial', text: device.serial })]),
      element('div', { class: 'badges' }, badges(device)),
      element('dl', { class: 'facts inline' }, [
        element('dt', { text: 'API' }), element('dd', { text: device.api || '–' }),
        element('dt', { text: 'Firmware' }), element('dd', { text: device.firmware || '–' }),
        element('dt', { text: 'Polling' }), element('dd', { text: device.poll_ms ? `${device.poll_ms} ms` : '–' })])]);
    this.banner = element('p', { class: 'banner', role: 'status', hidden: true });
    main.replaceChildren(header, this.banner);
    main.dataset.serial = device.serial;
    this.events.watchMeters(device.serial);

    const tools = element('aside', { class: 'tools', 'aria-label': 'Device tools' });
    const firmware = createFirmwarePanel(device, this.events, this.toast);
    this.disposers.push(firmware.dispose);
    if (!device.parameters) {
      main.append(element('p', { class: 'empty', text: device.mode === 'DFU'
        ? 'The device is in DFU mode: it takes a firmware image and nothing else.'
        : 'This device has no parameters.' }), tools);
      tools.append(firmware.element);
      return;
    }
    tools.append(createProfilePanel(device, this.toast).element, firmware.element);

    const entries = (this.prefetched && (await this.prefetched)) || (await api.params(device.serial));
    for (const [key, entry] of Object.entries(entries)) this.params.set(key, entry);

    const meterBox = element('div', { class: 'meters', id: 'meters', 'aria-label': 'Meters', role: 'group' });
    this.meters = new MeterBank(meterBox, this.params);
    const meterPanel = element('section', { class: 'panel meter-panel', 'aria-labelledby': 'meters-title' },
                               [element('h2', { id: 'meters-title', text: 'Meters' }), meterBox]);
    meterPanel.hidden = true;
    this.meterPanel = meterPanel;

    const order = [];
    for (const key of this.params.keys()) {
      const name = sectionOf(key);
      if (!order.includes(name)) order.push(name);
    }
    const tabs = element('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Sections' });
    this.panelBox = element('div', { class: 'section-panel', role: 'tabpanel', tabindex: '0' });
    this.sections = order.map((name, index) => {
      const tab = element('button', { type: 'button', role: 'tab', class: 'tab', id: `tab-${name}`,
                                      text: sectionTitle(name), 'aria-selected': 'false', tabindex: '-1' });
      tab.addEventListener('click', () => this.select(index));
      tab.addEventListener('keydown', (event) => {
        const step = { ArrowRight: 1, ArrowLeft: -1, Home: -index, End: order.length - 1 - index }[event.key];
        if (step === undefined) return;
        event.preventDefault();
        const next = (index + step + order.length) % order.length;
        this.select(next);
        this.sections[next].tab.focus();
      });
      tabs.append(tab);
      return { name, tab };
    });
    const workspace = element('div', { class: 'workspace' }, [
      element('div', { class: 'mixer' }, [tabs, this.panelBox]), tools]);
    main.append(meterPanel, workspace);
    main.addEventListener('control-error', (event) => this.toast(event.detail.message || String(event.detail)));

    this.disposers.push(this.events.on('changes', (event) => this.applyChanges(event)));
    this.disposers.push(this.events.on('meters', (event) => {
      if (event.serial !== device.serial) return;
      this.meterPanel.hidden = false;
      this.meters.push(event.levels);
    }));
    const preferred = order.findIndex((name) => name !== 'version' && name !== 'level');
    this.select(preferred < 0 ? 0 : preferred);
    main.dataset.ready = 'true';
  }

  select(index) {
    const section = this.sections[index];
    if (!section) return;
    for (const other of this.sections) {
      const selected = other === section;
      other.tab.setAttribute('aria-selected', String(selected));
      other.tab.tabIndex = selected ? 0 : -1;
    }
    this.active = section.name;
    this.panelBox.setAttribute('aria-labelledby', section.tab.id);
    this.controls.clear();
    const strips = new Map();
    const fragment = document.createDocumentFragment();
    for (const [key, entry] of this.params) {
      if (sectionOf(key) !== section.name) continue;
      const group = groupOf(key);
      let strip = strips.get(group);
      if (!strip) {
        const title = group.split('/').slice(2).join('/') || sectionTitle(section.name);
        strip = element('fieldset', { class: 'strip' }, [element('legend', { text: title.replaceAll('_', ' ') })]);
        strips.set(group, strip);
        fragment.append(strip);
      }
      const control = createControl(entry, group, (k, v) => this.send(k, v));
      this.controls.set(key, control);
      strip.append(control.element);
    }
    this.panelBox.replaceChildren(fragment);
  }

  // Changes go out one request at a time, in order; the answer is what the device read back.
  send(key, value) {
    const result = this.queue.then(() => api.patch(this.device.serial, { [key]: value }));
    this.queue = result.catch(() => {});
    return result.then((answer) => {
      const entry = answer[key];
      if (entry && 'value' in entry) this.params.set(key, { ...this.params.get(key), ...entry });
      return entry && 'value' in entry ? entry : null;
    }).catch((error) => {
      const detail = error.body && error.body.errors && error.body.errors[0];
      throw new Error(detail ? detail.error : error.message);
    });
  }

  applyChanges(event) {
    if (event.serial !== this.device.serial) return;
    for (const [key, change] of Object.entries(event.changes)) {
      const entry = this.params.get(key);
      if (!entry) continue;
      entry.value = change.value;
      entry.text = change.text;
      if (entry.entries) {
        const name = Object.entries(entry.entries).find(([, v]) => v === change.value);
        entry.enum = name ? name[0] : '!INVALID!';
      }
      const control = this.controls.get(key);
      if (control) control.update(entry);
    }
  }

  setConnected(connected) {
    this.banner.hidden = connected;
    this.banner.textContent = connected ? '' : 'The device was unplugged. Its page comes back when it does.';
    this.main.classList.toggle('offline', !connected);
    for (const input of this.main.querySelectorAll('.mixer input, .mixer select, .mixer button, .tools button, .tools input')) {
      input.disabled = !connected;
    }
  }

  dispose() {
    for (const off of this.disposers) off();
    this.disposers = [];
  }
}
