// Profiles: save every setting to a file, or load one: the differences first, then apply.
import { api } from './api.js';
import { element } from './controls.js';

export function createProfilePanel(device, toast) {
  const panel = element('section', { class: 'panel profile', 'aria-labelledby': 'profile-title' });
  const save = element('button', { type: 'button', text: 'Save profile…' });
  const file = element('input', { type: 'file', id: 'profile-file', accept: '.json,application/json' });
  const diff = element('div', { class: 'diff', role: 'region', 'aria-label': 'Differences', tabindex: '-1' });
  const apply = element('button', { type: 'button', class: 'primary', text: 'Apply', hidden: true });
  panel.append(element('h3', { id: 'profile-title', text: 'Profile' }), save,
               element('label', { for: 'profile-file', class: 'file-label', text: 'Load a profile' }),
               file, diff, apply);
  let text = null;

  save.addEventListener('click', async () => {
    try {
      const profile = await api.profile(device.serial);
      const link = element('a', {
        href: URL.createObjectURL(new Blob([profile], { type: 'application/json' })),
        download: `${device.model}-${device.serial}.json`,
      });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 1000);
    } catch (error) {
      toast(error.message);
    }
  });

  const show = (result, applied) => {
    diff.replaceChildren();
    const changes = applied ? result.applied : result.differences;
    const heading = applied
      ? `Applied ${changes.length} setting(s); ${result.unchanged} already as in the profile`
      : changes.length ? `${changes.length} setting(s) differ` : 'The device holds every setting of the profile';
    diff.append(element('p', { text: heading }));
    if (changes.length) {
      const rows = changes.map((c) => element('tr', {}, [
        element('th', { scope: 'row', text: c.key }),
        element('td', { text: c.fromText ?? String(c.from) }),
        element('td', { text: c.toText ?? String(c.to) })]));
      diff.append(element('table', {}, [
        element('thead', {}, [element('tr', {}, [
          element('th', { scope: 'col', text: 'Setting' }),
          element('th', { scope: 'col', text: 'Device' }),
          element('th', { scope: 'col', text: applied ? 'Now' : 'Profile' })])]),
        element('tbody', {}, rows)]));
    }
    if (result.skipped.length) {
      diff.append(element('p', { class: 'muted', text: `${result.skipped.length} setting(s) do not fit this device and are left alone` }));
    }
    apply.hidden = applied || changes.length === 0;
    diff.focus();
  };

  file.addEventListener('change', async () => {
    diff.replaceChildren();
    apply.hidden = true;
    const chosen = file.files[0];
    if (!chosen) return;
    text = await chosen.text();
    try {
      show(await api.loadProfile(device.serial, text, true), false);
    } catch (error) {
      diff.append(element('p', { class: 'bad', text: error.message }));
    }
  });

  apply.addEventListener('click', async () => {
    try {
      show(await api.loadProfile(device.serial, text, false), true);
    } catch (error) {
      diff.append(element('p', { class: 'bad', text: error.message }));
    }
  });
  return { element: panel };
}
