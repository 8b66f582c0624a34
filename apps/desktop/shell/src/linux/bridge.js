// Injected by the desktop program into every page of its windows before the page's own scripts.
// It publishes `window.kestruneShell` (the contract of the interface's bridge/shell.ts) on top of
// one script message handler with reply: every call is one message, answered exactly once.
(function () {
  'use strict';
  const label = __KT_LABEL__;
  const post = (message) => window.webkit.messageHandlers.kestrune.postMessage(JSON.stringify(message));
  const listeners = new Map(); // event name -> Set of {target, handler}

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ kind: 'invoke', command: String(command), args: text }).then((reply) => {
      const answer = JSON.parse(reply);
      if ('ok' in answer) return answer.ok;
      throw answer.err;
    });
  }

  function subscribe(event, target, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const entry = { target: target === undefined ? null : target, handler };
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  // Called by the program with every emission, whatever its target; `target` is the window label
  // the event was addressed to, or null for every window. A listener with a target hears only
  // its window's events and those to every window.
  function emit(event, target, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...set]) {
      if (entry.target !== null && target !== null && entry.target !== target) continue;
      try {
        entry.handler({ event, target, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Files dropped on the window, with their full paths, from the program's own drag target.
  const fileDropHandlers = new Set();
  function subscribeFileDrop(handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    fileDropHandlers.add(handler);
    return Promise.resolve(() => {
      fileDropHandlers.delete(handler);
    });
  }
  function fileDrop(drop) {
    for (const handler of [...fileDropHandlers]) {
      try {
        handler(drop);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__kestruneShellEmit', { value: emit });
  Object.defineProperty(window, '__kestruneShellFileDrop', { value: fileDrop });
  Object.defineProperty(window, 'kestruneShell', {
    value: Object.freeze({ label, invoke, subscribe, subscribeFileDrop }),
  });

  // Drag regions: a primary-button press on an element marked with the attribute moves the
  // window; a second press in a row toggles maximisation.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-kt-drag-region]');
    if (!region || region.getAttribute('data-kt-drag-region') === 'false') return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {})
      .catch(() => {});
  });

  // Native drops of files come through subscribeFileDrop; a drop the page did not handle does
  // nothing: its default is to open the file in place of the interface.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => e.preventDefault());
  }

  // The first frame drawn after the page's scripts have run: the start-up measure.
  document.addEventListener('DOMContentLoaded', () => {
    requestAnimationFrame(() => requestAnimationFrame(() => post({ kind: 'painted' }).catch(() => {})));
  });
})();
