// The daemon's JSON API and its event stream. Every failure comes back as an ApiError with
// the daemon's stable code and message.

export class ApiError extends Error {
  constructor(status, body) {
    super(body && body.error ? body.error : `HTTP ${status}`);
    this.status = status;
    this.code = body && body.code ? body.code : 'http-error';
    this.body = body || {};
  }
}

async function request(method, path, body, contentType) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.body = body;
    options.headers['Content-Type'] = contentType;
  }
  let response;
  try {
    response = await fetch(`/api/v1${path}`, options);
  } catch (e) {
    throw new ApiError(0, { code: 'offline', error: 'the daemon does not answer' });
  }
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch (e) {
    parsed = { code: 'bad-answer', error: text };
  }
  if (!response.ok) throw new ApiError(response.status, parsed);
  return { data: parsed, text };
}

const enc = encodeURIComponent;

export const api = {
  devices: async () => (await request('GET', '/devices')).data,
  device: async (serial) => (await request('GET', `/devices/${enc(serial)}`)).data,
  params: async (serial, prefix = '') =>
    (await request('GET', `/devices/${enc(serial)}/params?prefix=${enc(prefix)}`)).data,
  patch: async (serial, values) =>
    (await request('PATCH', `/devices/${enc(serial)}/params`, JSON.stringify(values),
                   'application/json')).data,
  profile: async (serial) => (await request('GET', `/devices/${enc(serial)}/profile`)).text,
  loadProfile: async (serial, text, dryRun) =>
    (await request('PUT', `/devices/${enc(serial)}/profile?dry-run=${dryRun ? 1 : 0}`, text,
                   'application/json')).data,
  firmware: async (serial, bytes, { check = false, allowOlder = false } = {}) =>
    (await request('POST',
                   `/devices/${enc(serial)}/firmware?check=${check ? 1 : 0}&allow-older=${allowOlder ? 1 : 0}`,
                   bytes, 'application/octet-stream')).data,
};

// One EventSource for the page. Listeners subscribe by event kind ("device", "changes",
// "meters", "firmware", "open", "error"); meterSerial chooses whose meter frames come.
export class EventStream {
  constructor() {
    this.listeners = new Map();
    this.meterSerial = null;
    this.source = null;
  }

  on(kind, listener) {
    if (!this.listeners.has(kind)) this.listeners.set(kind, new Set());
    this.listeners.get(kind).add(listener);
    return () => this.listeners.get(kind).delete(listener);
  }

  emit(kind, data) {
    for (const listener of this.listeners.get(kind) || []) listener(data);
  }

  watchMeters(serial) {
    if (serial === this.meterSerial && this.source) return;
    this.meterSerial = serial;
    this.connect();
  }

  connect() {
    if (this.source) this.source.close();
    const meters = this.meterSerial ? enc(this.meterSerial) : 'none';
    const source = new EventSource(`/api/v1/events?meters=${meters}`);
    this.source = source;
    source.onopen = () => this.emit('open', {});
    source.onerror = () => this.emit('error', {});
    for (const kind of ['device', 'changes', 'meters', 'firmware', 'overflow']) {
      source.addEventListener(kind, (event) => {
        let data;
        try {
          data = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        this.emit(kind, data);
      });
    }
  }
}
