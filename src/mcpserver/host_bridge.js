  // --- the host bridge ---------------------------------------------------------------------
  // How every card page speaks the MCP Apps host protocol: JSON-RPC 2.0 messages with the parent
  // window, requests that time out, the initialize handshake, the host's theme and size reports.
  // The build splices this text into each page's script; the page defines
  // onNotification(message) for the host's notifications and calls startBridge once.

  const PROTOCOL_VERSION = '2026-01-26';
  const TIMEOUT_DEFAULT = 15000;

  let nextId = 1;
  const pending = new Map();
  // What a host's error answer without a message reads as; the page decides (startBridge).
  let refusedText = '';
  // Nothing but the handshake is sent to the host before it has answered ui/initialize.
  let initialized = false;

  function post(message) { window.parent.postMessage(message, '*'); }

  function request(method, params, timeout) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error('宿主没有响应'));
      }, timeout || TIMEOUT_DEFAULT);
      pending.set(id, { resolve, reject, timer });
      post({ jsonrpc: '2.0', id, method, params });
    });
  }

  function notify(method, params) { post({ jsonrpc: '2.0', method, params }); }

  function onAnswer(message) {
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    clearTimeout(entry.timer);
    if (message.error !== undefined) {
      const text = message.error && typeof message.error.message === 'string' ? message.error.message : '';
      entry.reject(new Error(text || refusedText));
    } else {
      entry.resolve(message.result);
    }
  }

  function onRequest(message) {
    if (message.method === 'ui/resource-teardown') {
      post({ jsonrpc: '2.0', id: message.id, result: {} });
      return;
    }
    post({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window.parent) return;
    const message = event.data;
    if (!isObject(message) || message.jsonrpc !== '2.0') return;
    const hasId = message.id !== undefined && message.id !== null;
    if (typeof message.method === 'string') {
      if (hasId) onRequest(message); else onNotification(message);
    } else if (hasId) {
      onAnswer(message);
    }
  });

  function reportSize() {
    if (!initialized) return;
    const root = document.documentElement;
    notify('ui/notifications/size-changed', { width: root.scrollWidth, height: root.scrollHeight });
  }

  function applyHostContext(context) {
    if (!isObject(context)) return;
    if (context.theme === 'light' || context.theme === 'dark') document.documentElement.dataset.theme = context.theme;
  }

  function isObject(value) { return value !== null && typeof value === 'object' && !Array.isArray(value); }
  function text(value) { return typeof value === 'string' ? value : ''; }

  function firstText(result) {
    const content = Array.isArray(result.content) ? result.content : [];
    const item = content.find((c) => isObject(c) && c.type === 'text' && typeof c.text === 'string');
    return item ? item.text : '';
  }

  // Introduces the page as `appName` and tells the host it is ready; `onFailure` is given the
  // error when the host does not answer. `refused` is what a host's error answer without a
  // message reads as.
  function startBridge(appName, refused, onFailure) {
    refusedText = refused;
    (async () => {
      try {
        const result = await request('ui/initialize', {
          appInfo: { name: appName, version: '1.0.0' },
          appCapabilities: {},
          protocolVersion: PROTOCOL_VERSION,
        }, TIMEOUT_DEFAULT);
        if (isObject(result)) applyHostContext(result.hostContext);
        initialized = true;
        notify('ui/notifications/initialized', {});
      } catch (error) {
        onFailure(error);
      }
      reportSize();
    })();
  }

  // --- the page ----------------------------------------------------------------------------
