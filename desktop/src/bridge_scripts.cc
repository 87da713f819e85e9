/*
 * Holds the JavaScript for both ends of the page's connection to native code. A page's invoke
 * sends a "zorvan:ipc" event; the bridge posts it to the native handler and returns the answer as
 * "zorvan:ipc-reply", where the call's id finds the waiting promise. Channel messages travel one
 * way, from native code through the bridge to the page's Channel objects. Event details cross
 * between the two scripts as text, which each side checks before use.
 */
#include "bridge_scripts.h"

namespace zorvan::desktop {

// Each run draws 16 random bytes as the document's id (32 hex digits), so a batch meant for an
// earlier page in the same frame no longer matches. In a batch, parseInt reads an item's leading
// index up to the comma: with docs [mine, other], items "0,5,…" and "1,6,…", only the first is
// passed on and the result is "10". A message with the wrong shape is dropped without an answer,
// since it may have no usable id to answer to.
const char kBridgeScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const doc = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const top = window.top === window;
  const emit = (type, detail) =>
    document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
  const answer = (id, text) => {
    let a;
    try { a = JSON.parse(text); } catch (e) { a = null; }
    if (a === null || typeof a !== 'object') a = { ok: false, error: 'malformed answer' };
    emit('zorvan:ipc-reply', { id, ok: a.ok === true, value: a.value, error: a.error });
  };
  document.addEventListener('zorvan:ipc', (event) => {
    if (typeof event.detail !== 'string') return;
    let m;
    try { m = JSON.parse(event.detail); } catch (e) { return; }
    if (m === null || typeof m !== 'object' || !Number.isSafeInteger(m.id) || typeof m.cmd !== 'string') return;
    // The address is read here, from this frame's own location: never taken
    // from the message.
    const msg = { cmd: m.cmd, href: location.href, doc, top };
    if (typeof m.raw === 'string') msg.raw = m.raw;
    else msg.args = m.args === undefined ? {} : m.args;
    post(JSON.stringify(msg)).then(
      (text) => answer(m.id, text),
      (err) => answer(m.id, JSON.stringify({ ok: false, error: String((err && err.message) || err) })));
  });
  // Channel messages, in batches: `docs` names the document of each channel
  // in the batch, `payload` holds items separated by spaces, each
  // "INDEX,CHANNEL,KIND,BASE64" with INDEX into docs. Only this document's
  // items reach the page. Answers one '1' (delivered) or '0' (that document
  // is gone) per channel.
  window.__zorvanDeliverBatch = (docs, payload) => {
    const mask = docs.map((d) => d === doc);
    let text = payload;
    if (!mask.every(Boolean)) text = payload.split(' ').filter((item) => mask[parseInt(item, 10)]).join(' ');
    if (text) document.dispatchEvent(new CustomEvent('zorvan:channel', { detail: text }));
    return mask.map((m) => (m ? '1' : '0')).join('');
  };
})();
)JS";

// A second run in the same page leaves the first API in place. invoke stores the promise under its
// id before sending the event, so an answer always finds it; arguments that cannot be serialised
// reject at once and are never sent. A Channel serialises to text such as "__CHANNEL__:3", which
// native code decodes back to 3. An item "0,3,j,e30=" hands channel 3 the parsed object {}, while
// kinds other than j arrive as bytes. An exception in onmessage is rethrown from a timer, so the
// rest of the batch is still delivered.
const char kPageApiScript[] = R"JS((() => {
  if (window.__ZORVAN_IPC__) return;
  let nextCall = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();
  // The bridge's events carry their message as JSON text.
  const on = (type, handle) => document.addEventListener(type, (event) => {
    if (typeof event.detail !== 'string') return;
    let m;
    try { m = JSON.parse(event.detail); } catch (e) { return; }
    handle(m);
  });
  on('zorvan:ipc-reply', (m) => {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value === undefined ? null : m.value);
    else p.reject(m.error);
  });
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
      const bin = atob(text);
      const data = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) data[i] = bin.charCodeAt(i);
      return data;
    };
  const utf8 = new TextDecoder();
  // A batch of channel messages; each still reaches its channel on its own.
  document.addEventListener('zorvan:channel', (event) => {
    if (typeof event.detail !== 'string') return;
    for (const item of event.detail.split(' ')) {
      const f = item.split(',');
      if (f.length !== 4) continue;
      const ch = channels.get(Number(f[1]));
      if (!ch) continue;
      let data;
      try {
        data = fromBase64(f[3]);
        if (f[2] === 'j') data = JSON.parse(utf8.decode(data));
      } catch (e) {
        continue;
      }
      try { ch.onmessage(data); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });
  const toBase64 = (buf) => {
    const u8 = buf instanceof ArrayBuffer ? new Uint8Array(buf) : new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
    let s = '';
    for (let i = 0; i < u8.length; i++) s += String.fromCharCode(u8[i]);
    return btoa(s);
  };
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let detail;
      try {
        const msg = { id, cmd: String(cmd) };
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.raw = toBase64(args);
        else msg.args = args === undefined ? {} : args;
        detail = JSON.stringify(msg);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('zorvan:ipc', { detail }));
    });
  }
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  Object.defineProperty(window, '__ZORVAN_IPC__', {
    value: Object.freeze({ invoke, Channel }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

}  // namespace zorvan::desktop
