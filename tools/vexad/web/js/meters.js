// Live level meters with peak hold and clip marks, drawn at the display's pace from the
// latest frame the daemon sent.
import { element } from './controls.js';

const PEAK_HOLD_MS = 1500;
const CLIP_HOLD_MS = 3000;
const DB_FLOOR = -60;

// "/level/hw_input/level/0" -> "hw input 0"; "/level/compressor/attenuation_dB" ->
// "compressor attenuation".
function meterLabel(key) {
  return key.split('/').filter((part) => part && part !== 'level')
    .map((part) => part.replace(/_dB$/i, '').replaceAll('_', ' ')).join(' ');
}

export class MeterBank {
  // `params`: the GET /params entries by key (for limits and units).
  constructor(container, params) {
    this.container = container;
    this.params = params;
    this.meters = new Map();
    this.latest = null;
    this.frames = 0;
    this.scheduled = false;
  }

  meterFor(key) {
    let meter = this.meters.get(key);
    if (meter) return meter;
    const param = this.params.get(key) || {};
    const limits = param.limits || {};
    const unit = param.unit || '';
    let min = typeof limits.min === 'number' ? limits.min : 0;
    let max = typeof limits.max === 'number' ? limits.max : 1;
    // A level scale in dB shows its top 60 dB, as a console's meter bridge does.
    if (unit === 'dB' && min < DB_FLOOR && max > DB_FLOOR) min = DB_FLOOR;
    if (max <= min) max = min + 1;
    // Levels clip at 0 dBFS; other scales (gain reduction) at their top.
    const clipAt = unit === 'dB' && limits.min < 0 && max >= 0 ? 0 : max;
    const fill = element('div', { class: 'meter-fill' });
    const peak = element('div', { class: 'meter-peak' });
    const clip = element('span', { class: 'meter-clip', text: 'CLIP', 'aria-hidden': 'true' });
    const value = element('span', { class: 'meter-value' });
    const bar = element('div', { class: 'meter-bar', role: 'meter', 'aria-valuemin': String(min),
                                 'aria-valuemax': String(max) }, [fill, peak]);
    const name = meterLabel(key);
    bar.setAttribute('aria-label', name);
    const row = element('div', { class: 'meter', 'data-key': key },
                        [element('span', { class: 'meter-label', text: name, title: key }), bar,
                         value, clip]);
    this.container.append(row);
    meter = { key, min, max, clipAt, unit, fill, peak, clip, value, bar, row, peakValue: -Infinity,
              peakAt: 0, clippedAt: -Infinity };
    this.meters.set(key, meter);
    return meter;
  }

  push(levels) {
    this.latest = levels;
    this.frames += 1;
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(() => this.draw());
    }
  }

  draw() {
    this.scheduled = false;
    const levels = this.latest;
    if (!levels) return;
    const now = performance.now();
    for (const [key, raw] of Object.entries(levels)) {
      if (typeof raw !== 'number') continue;
      const meter = this.meterFor(key);
      const span = meter.max - meter.min;
      const fraction = Math.min(1, Math.max(0, (raw - meter.min) / span));
      if (raw >= meter.peakValue || now - meter.peakAt > PEAK_HOLD_MS) {
        meter.peakValue = raw;
        meter.peakAt = now;
      }
      const peakFraction = Math.min(1, Math.max(0, (meter.peakValue - meter.min) / span));
      if (raw >= meter.clipAt) meter.clippedAt = now;
      meter.fill.style.transform = `scaleX(${fraction})`;
      meter.fill.classList.toggle('hot', fraction > 0.85);
      meter.peak.style.left = `calc(${peakFraction * 100}% - 2px)`;
      meter.clip.classList.toggle('on', now - meter.clippedAt < CLIP_HOLD_MS);
      meter.bar.setAttribute('aria-valuenow', String(raw));
      const digits = Math.abs(raw) >= 100 || Number.isInteger(raw) ? 0 : 1;
      meter.value.textContent = `${raw.toFixed(digits)}${meter.unit ? ' ' + meter.unit : ''}`;
    }
  }
}
