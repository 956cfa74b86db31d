// Firmware: choose an image, see what it is and whether it fits, install it, follow the
// progress, and see the version the device runs afterwards.
import { api } from './api.js';
import { element } from './controls.js';

export function createFirmwarePanel(device, events, toast) {
  const panel = element('section', { class: 'panel firmware', 'aria-labelledby': 'fw-title' });
  const file = element('input', { type: 'file', id: 'fw-file', accept: '.dfu,.bin,.img,application/octet-stream' });
  const facts = element('dl', { class: 'facts' });
  const install = element('button', { type: 'button', class: 'primary', text: 'Install', disabled: true });
  const allowOlder = element('input', { type: 'checkbox', id: 'fw-older' });
  const progress = element('progress', { max: '100', value: '0', 'aria-label': 'Update progress' });
  const status = element('p', { class: 'status', role: 'status', 'aria-live': 'polite' });
  panel.append(
    element('h3', { id: 'fw-title', text: 'Firmware' }),
    element('p', { class: 'muted', text: `Running ${device.firmware || 'unknown'}` }),
    element('label', { for: 'fw-file', class: 'file-label', text: 'Image file' }), file,
    facts,
    element('div', { class: 'row' }, [allowOlder, element('label', { for: 'fw-older', text: 'Allow an older or equal version' })]),
    install, progress, status);
  progress.hidden = true;
  let bytes = null;

  const fact = (name, value, bad = false) => {
    facts.append(element('dt', { text: name }), element('dd', { text: value, class: bad ? 'bad' : '' }));
  };

  file.addEventListener('change', async () => {
    facts.replaceChildren();
    install.disabled = true;
    status.textContent = '';
    const chosen = file.files[0];
    if (!chosen) return;
    bytes = new Uint8Array(await chosen.arrayBuffer());
    try {
      const result = await api.firmware(device.serial, bytes, { check: true });
      fact('Image', `${result.image.version} for ${hex(result.image.vid)}:${hex(result.image.pid)}`);
      fact('Size', `${result.image.bytes} bytes`);
      fact('Device runs', result.firmware || 'unknown');
      fact('Newer', result.newer ? 'yes' : 'no', !result.newer);
      install.disabled = false;
    } catch (error) {
      const image = error.body && error.body.image;
      if (image) fact('Image', `${image.version} for ${hex(image.vid)}:${hex(image.pid)}`, true);
      fact('Check', error.message, true);
    }
  });

  install.addEventListener('click', async () => {
    if (!bytes) return;
    install.disabled = true;
    status.textContent = 'Starting…';
    progress.hidden = false;
    progress.value = 0;
    try {
      await api.firmware(device.serial, bytes, { allowOlder: allowOlder.checked });
    } catch (error) {
      status.textContent = error.message;
      progress.hidden = true;
      install.disabled = false;
    }
  });

  const off = events.on('firmware', (event) => {
    if (event.serial !== device.serial) return;
    progress.hidden = false;
    if (typeof event.percent === 'number') progress.value = event.percent;
    if (event.state === 'started') status.textContent = `Installing ${event.version}… keep the device plugged in`;
    else if (event.state === 'progress') status.textContent = `Installing ${event.version}: ${event.percent} %`;
    else if (event.state === 'done') {
      status.textContent = `Done: the device runs ${event.firmware}`;
      toast(`${device.serial} runs firmware ${event.firmware}`);
    } else if (event.state === 'failed') {
      status.textContent = `Failed: ${event.error}`;
      install.disabled = false;
    }
  });
  return { element: panel, dispose: off };
}

function hex(n) {
  return Number(n).toString(16).padStart(4, '0');
}
