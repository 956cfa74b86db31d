// The web interface: a device list and a page per device, kept live by the event stream.
import { api, EventStream } from './api.js';
import { element } from './controls.js';
import { DevicePage } from './device-page.js';
import { renderNav, renderOverview } from './device-list.js';

const main = document.getElementById('main');
const nav = document.getElementById('device-nav');
const connection = document.getElementById('connection');
const toastBox = document.getElementById('toast');
const events = new EventStream();
let devices = [];
let page = null;
let toastTimer = null;

function toast(message) {
  toastBox.textContent = message;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toastBox.hidden = true; }, 4000);
}

function currentSerial() {
  const match = location.hash.match(/^#\/device\/(.+)$/);
  return match ? decodeURIComponent(match[1]) : null;
}

async function refreshDevices() {
  devices = await api.devices();
  renderNav(nav, devices, currentSerial());
}

async function route() {
  if (page) {
    page.dispose();
    page = null;
  }
  delete main.dataset.ready;
  delete main.dataset.serial;
  main.classList.remove('offline');
  const serial = currentSerial();
  renderNav(nav, devices, serial);
  if (!serial) {
    events.watchMeters(null);
    renderOverview(main, devices);
    document.title = 'vexad';
    main.dataset.ready = 'true';
    return;
  }
  const device = devices.find((d) => d.serial.toLowerCase() === serial.toLowerCase());
  if (!device) {
    events.watchMeters(null);
    main.replaceChildren(element('h1', { text: serial }),
                         element('p', { class: 'empty', text: 'This device is not connected. Its page opens when it is plugged in.' }));
    main.dataset.serial = serial;
    return;
  }
  document.title = `${device.model} ${device.serial} – vexad`;
  page = new DevicePage(main, device, events, toast, takePrefetched(device.serial));
  try {
    await page.show();
  } catch (error) {
    main.append(element('p', { class: 'bad', text: error.message }));
  }
}

events.on('open', () => {
  connection.textContent = 'live';
  connection.className = 'connection live';
});
events.on('error', () => {
  connection.textContent = 'reconnecting…';
  connection.className = 'connection lost';
});
events.on('overflow', () => {
  // The stream fell behind and will reconnect: reload what the page shows.
  refreshDevices().then(route);
});
events.on('device', async (event) => {
  const serial = currentSerial();
  const affected = event.device && event.device.serial;
  await refreshDevices();
  if (!serial) {
    renderOverview(main, devices);
    return;
  }
  if (!affected || affected.toLowerCase() !== serial.toLowerCase()) return;
  if (event.type === 'removed' || event.type === 'lost') {
    if (page) page.setConnected(false);
    else route();
  } else if (event.type === 'added' || event.type === 'mode') {
    route();
  }
});
events.on('firmware', (event) => {
  if (event.state === 'failed' && event.serial !== currentSerial()) toast(`${event.serial}: ${event.error}`);
});

// The parameters of the device the address names are fetched while the device list loads.
const prefetched = new Map();
function takePrefetched(serial) {
  const promise = prefetched.get(serial);
  prefetched.clear();
  return promise;
}
if (currentSerial()) {
  const serial = currentSerial();
  prefetched.set(serial, api.params(serial).catch(() => null));
}

window.addEventListener('hashchange', route);
events.connect();
refreshDevices()
  .catch((error) => toast(error.message))
  .then(route);
