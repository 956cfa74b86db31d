// The device list: the sidebar on every page and the overview cards on the start page.
import { element } from './controls.js';

export function deviceTitle(device) {
  return `${device.model} ${device.serial}`;
}

function badges(device) {
  const list = [element('span', { class: `badge mode-${device.mode.toLowerCase()}`, text: device.mode })];
  if (device.state !== 'running') list.push(element('span', { class: 'badge warn', text: device.state }));
  if (device.simulated) list.push(element('span', { class: 'badge', text: 'simulated' }));
  return list;
}

export function renderNav(list, devices, currentSerial) {
  list.replaceChildren(...devices.map((device) => {
    const link = element('a', { href: `#/device/${encodeURIComponent(device.serial)}` }, [
      element('span', { class: 'nav-model', text: device.model }),
      element('span', { class: 'nav-serial', text: device.serial })]);
    if (device.serial === currentSerial) link.setAttribute('aria-current', 'page');
    return element('li', { 'data-serial': device.serial }, [link]);
  }));
  if (!devices.length) list.append(element('li', { class: 'muted', text: 'No devices' }));
}

export function renderOverview(main, devices) {
  const cards = devices.map((device) => element('li', { class: 'card device-card', 'data-serial': device.serial }, [
    element('a', { href: `#/device/${encodeURIComponent(device.serial)}`, class: 'card-link' }, [
      element('h3', { text: device.model }),
      element('p', { class: 'serial', text: device.serial })]),
    element('div', { class: 'badges' }, badges(device)),
    element('dl', { class: 'facts' }, [
      element('dt', { text: 'API' }), element('dd', { text: device.api || '–' }),
      element('dt', { text: 'Firmware' }), element('dd', { text: device.firmware || '–' }),
      element('dt', { text: 'Location' }), element('dd', { text: device.location || '–' }),
      element('dt', { text: 'USB' }), element('dd', { text: `${hex(device.vid)}:${hex(device.pid)}` })])]));
  main.replaceChildren(
    element('h1', { text: 'Devices' }),
    devices.length
      ? element('ul', { class: 'cards', id: 'device-cards' }, cards)
      : element('p', { class: 'empty', id: 'device-cards', text: 'No devices found. Plug one in; it shows up here by itself.' }));
}

export { badges };

function hex(n) {
  return Number(n).toString(16).padStart(4, '0');
}
