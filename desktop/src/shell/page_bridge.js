// The window's bridge to the back end, injected by the shell at document start into the top
// frame of the application's pages: window.__KELVANORE__.invoke(cmd, args) and
// window.__KELVANORE__.listen(event, fn). Calls go over the "kelvanore" script-message handler
// as the JSON text of {cmd, args}, and its reply is the JSON text of {ok: RESULT} or
// {err: ERROR}: texts keep the order of object members, which WebKit's passing of values does
// not. The shell delivers events in batches through __deliver([[event, payload], ...]).
//
// Each keydown the page has taken is answered on the "kelvanoreKeys" handler (0), and each press
// and release of a mouse button (1), so that the window can hold a click back until the page has
// taken the keys pressed before it, and keys until it has taken the clicks made before them.
(() => {
  "use strict";
  if (window.__KELVANORE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.kelvanore) {
    return;
  }
  const handler = window.webkit.messageHandlers.kelvanore;
  const keys = window.webkit.messageHandlers.kelvanoreKeys;
  if (keys) {
    // first of the window's listeners, in the capture phase: no handler of the page can stop it
    window.addEventListener("keydown", (event) => {
      if (event.isTrusted) keys.postMessage(0);
    }, true);
    // A press comes as a pointerdown and a mousedown (a page that cancels the pointerdown gets no
    // mousedown; a second button pressed while one is down gets only the mousedown), a release
    // likewise; the two events of one press share its button and its time, and are answered once.
    let lastButton = "";
    const button = (kind) => (event) => {
      if (!event.isTrusted || (event.pointerType !== undefined && event.pointerType !== "mouse")) return;
      const which = `${kind} ${event.button} ${event.timeStamp}`;
      if (which === lastButton) return;
      lastButton = which;
      keys.postMessage(1);
    };
    for (const [type, kind] of [["pointerdown", "down"], ["mousedown", "down"], ["pointerup", "up"], ["mouseup", "up"]]) {
      window.addEventListener(type, button(kind), true);
    }
  }
  const listeners = new Map();
  let nextListener = 1;

  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then((text) => {
      const reply = typeof text === "string" ? JSON.parse(text) : text;
      if (reply !== null && typeof reply === "object" && Object.prototype.hasOwnProperty.call(reply, "ok")) {
        return reply.ok;
      }
      throw reply !== null && typeof reply === "object" && Object.prototype.hasOwnProperty.call(reply, "err")
        ? reply.err
        : reply;
    });

  const listen = (event, fn) => {
    const id = nextListener++;
    listeners.set(id, { event, fn });
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("plugin:event|unlisten", { event, eventId: id }).then(() => undefined, () => undefined);
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  };

  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try {
          entry.fn(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  Object.defineProperty(window, "__KELVANORE__", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
