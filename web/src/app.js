// The page a phone shows: the code entry, the dictation box, the six keys and the short history
// of what was sent with the computer's answer to each. Every text from the receiver or the user
// goes into the page as text (textContent), never as markup.
import { PageConnection, Store, maximumTextBytes, randomUuid, readLinkSecret, utf8Length } from './connection.js';
import { ReceiptTranslator, pageLanguage, pageText } from './l10n.js';

const historyLength = 30;
const delays = [1, 1.5, 2, 3, 5];
const settingsKey = 'quillcast.settings';
const keyTexts = { enter: 'keyEnter', delete: 'keyDelete', up: 'keyUp', down: 'keyDown', left: 'keyLeft', right: 'keyRight' };
const keyGlyphs = { enter: '⏎', delete: '⌫', up: '↑', down: '↓', left: '←', right: '→' };

// Receipts that say the text stayed in the computer's list, or may have arrived.
const keptSources = new Set(['Mac 已收到文字，请在 Mac 点击复制']);
const uncertainSources = new Set(['%@ 没有及时回应，文字可能已输入，请查看光标处', '%@ 没有及时回应，%@键可能已按下，请查看后再操作']);

export function startPage({ tables, makeHandshake, win = window }) {
  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  const language = pageLanguage(win.navigator.languages?.length ? win.navigator.languages : [win.navigator.language]);
  const t = (key, ...args) => pageText(language, key, ...args);
  const translator = new ReceiptTranslator(tables, language);
  let storageBackend = null;
  try {
    storageBackend = win.localStorage;
  } catch {
    storageBackend = null;
  }
  const store = new Store(storageBackend);

  doc.documentElement.lang = language;
  doc.title = t('title');
  for (const el of doc.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of doc.querySelectorAll('[data-t-aria]')) el.setAttribute('aria-label', t(el.dataset.tAria));
  $('text').placeholder = t('textPlaceholder');
  $('text').setAttribute('aria-label', t('textLabel'));
  $('code').setAttribute('aria-label', t('codeLabel'));
  $('storage-note').hidden = store.persistent;

  const settings = { autoSend: false, delay: 2, ...(store.read(settingsKey) || {}) };
  if (!delays.includes(settings.delay)) settings.delay = 2;
  const delaySelect = $('auto-send-delay');
  for (const d of delays) {
    const option = doc.createElement('option');
    option.value = String(d);
    option.textContent = t('seconds', String(d));
    delaySelect.append(option);
  }
  delaySelect.value = String(settings.delay);
  $('auto-send').checked = settings.autoSend;
  // The pause means something only while sending by itself is on.
  delaySelect.disabled = !settings.autoSend;

  // ---- history

  const history = []; // newest first: { id, kind, text, state, receipt, resent }
  const entryOf = (id) => history.find((e) => e.id === id);

  function classify(text, success) {
    const found = translator.recognise(text);
    if (found && uncertainSources.has(found.source)) return 'uncertain';
    if (!success) return 'failed';
    if (found && keptSources.has(found.source)) return 'kept';
    return 'ok';
  }

  const receiptLine = (entry) =>
    entry.state === 'queued' ? t('queued') : entry.state === 'waiting' ? t('waiting') : entry.receipt;
  // Which parts an entry's item has besides its text and receipt line.
  const shapeOf = (entry) =>
    `${entry.resent && entry.state !== 'queued' ? 'note' : ''} ${entry.state === 'failed' || entry.state === 'uncertain' ? 'again' : ''}`;

  // One entry's item; entries are drawn one at a time, as they change.
  function entryItem(entry) {
    const li = doc.createElement('li');
    li.className = `entry ${entry.state}`;
    li.dataset.id = entry.id;
    li.dataset.state = entry.state;
    const text = doc.createElement('p');
    if (entry.kind === 'key') {
      text.className = 'entry-text entry-key';
      text.textContent = `${keyGlyphs[entry.text] || ''} ${t(keyTexts[entry.text] || entry.text)}`;
    } else {
      text.className = 'entry-text';
      text.textContent = entry.text;
    }
    li.append(text);
    const receipt = doc.createElement('p');
    receipt.className = 'entry-receipt';
    receipt.textContent = receiptLine(entry);
    li.append(receipt);
    entry.receiptItem = receipt;
    entry.shape = shapeOf(entry);
    if (entry.resent && entry.state !== 'queued') {
      const note = doc.createElement('p');
      note.className = 'entry-note';
      note.textContent = t('resentNote');
      li.append(note);
    }
    if (entry.state === 'failed' || entry.state === 'uncertain') {
      const again = doc.createElement('button');
      again.type = 'button';
      again.className = 'again';
      again.textContent = t('sendAgain');
      again.addEventListener('mousedown', (e) => e.preventDefault());
      again.addEventListener('click', () => resend(entry.id));
      li.append(again);
    }
    return li;
  }

  function renderHistory() {
    $('history-empty').hidden = history.length > 0;
    for (const entry of history) entry.item = entryItem(entry);
    $('history').replaceChildren(...history.map((e) => e.item));
  }

  // A receipt changes an item in place (its state and its line), on the road to what the user
  // sees; it is drawn anew only when a note or a button comes or goes.
  function renderEntry(entry) {
    const li = entry.item;
    if (!li) return; // drawn once it is in the list
    if (entry.shape === shapeOf(entry)) {
      li.className = `entry ${entry.state}`;
      li.dataset.state = entry.state;
      entry.receiptItem.textContent = receiptLine(entry);
      return;
    }
    const item = entryItem(entry);
    li.replaceWith(item);
    entry.item = item;
  }

  function addEntry(entry) {
    history.unshift(entry);
    drawNewEntry(entry);
  }

  // Texts and keys go out before their entry is drawn: the entry is in the history first, so
  // that what the connection reports of it is kept, and drawn as it is by then.
  function sendEntry(entry) {
    history.unshift(entry);
    connection.send(entry.kind, entry.text, entry.id);
    drawNewEntry(entry);
  }

  function drawNewEntry(entry) {
    entry.item = entryItem(entry);
    $('history').prepend(entry.item);
    $('history-empty').hidden = true;
    // Entries still owed a receipt stay; the oldest answered ones make way.
    while (history.length > historyLength) {
      const at = history.findLastIndex((e) => e.state !== 'queued' && e.state !== 'waiting');
      if (at < 0) break;
      history.splice(at, 1)[0].item?.remove();
    }
  }

  // ---- the connection

  const url = `${win.location.protocol === 'https:' ? 'wss:' : 'ws:'}//${win.location.host}/ws`;
  const connection = new PageConnection({
    url,
    origin: win.location.origin,
    storage: store,
    handshake: makeHandshake,
    WebSocketImpl: win.WebSocket,
    onEvent: (name, detail) => events[name]?.(detail),
  });

  let phase = 'stopped';
  let lastState = {};
  let retryAt = 0;
  let countdown = null;
  const events = {
    state(state) {
      phase = state.phase;
      lastState = state;
      clearInterval(countdown);
      if (phase === 'waiting') {
        // The seconds until the next try, counted down.
        retryAt = Date.now() + (state.retryIn || 0);
        countdown = setInterval(() => (Date.now() < retryAt ? render() : clearInterval(countdown)), 1000);
      }
      render();
    },
    sent({ id, resent }) {
      const entry = entryOf(id);
      if (!entry) return;
      entry.state = 'waiting';
      if (resent) entry.resent = true;
      renderEntry(entry);
    },
    receipt({ id, text, success }) {
      const entry = entryOf(id);
      if (!entry) return;
      entry.state = classify(text, success);
      entry.receipt = translator.translate(text);
      renderEntry(entry);
    },
    paired() {
      $('code').value = '';
      $('pair-message').textContent = '';
      render();
    },
  };

  // A text on its way is stored only when its receipt is late (storage is slow): before the
  // browser may freeze or drop the page, whatever waits is stored.
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'hidden') connection.flush();
  });
  win.addEventListener('pagehide', () => connection.flush());

  // Texts kept from an earlier visit go out again with their ids.
  for (const item of connection.pendingItems.reverse()) {
    addEntry({ id: item.id, kind: item.kind, text: item.text, state: 'queued', receipt: '', resent: true });
  }

  const secret = readLinkSecret(win.location.hash);
  if (win.location.hash) {
    // The secret must not stay in the address bar, the history or a shared link.
    try {
      win.history.replaceState(null, '', win.location.pathname + win.location.search);
    } catch {
      // an old browser keeps it; the secret is used up by the pairing anyway
    }
  }
  if (secret) connection.setLinkSecret(secret);

  // ---- rendering

  const show = (id) => {
    for (const view of ['pair', 'dictate', 'replaced']) $(view).hidden = view !== id;
  };

  let shown = null;
  function render() {
    const status = $('status');
    status.className = 'status';
    const name = lastState.name || connection.name;
    let view;
    if (phase === 'replaced') view = 'replaced';
    else if (!connection.paired) view = 'pair';
    else view = 'dictate';
    show(view);

    switch (phase) {
      case 'connected':
        status.textContent = t('connected', name);
        status.classList.add('ok');
        break;
      case 'waiting': {
        const seconds = Math.max(1, Math.ceil((retryAt - Date.now()) / 1000));
        if (lastState.reason === 'anotherPhone') status.textContent = t('anotherPhone', seconds);
        else if (lastState.reason === 'notAuthenticated') status.textContent = t('notAuthenticated');
        else if (win.navigator.onLine === false) status.textContent = t('noNetwork');
        else status.textContent = t('offline', seconds);
        status.classList.add('off');
        break;
      }
      case 'connecting':
      case 'pairing':
        status.textContent = t(phase === 'pairing' ? 'pairing' : 'connecting');
        break;
      case 'locked':
        status.textContent = t('locked');
        status.classList.add('off');
        break;
      default:
        status.textContent = '';
    }

    if (view === 'pair') {
      $('pair-heading').textContent = name ? t('pairHeading', name) : t('pairHeadingUnknown');
      const locked = phase === 'locked';
      $('locked').hidden = !locked;
      $('pair-form').hidden = locked;
      $('pair-hint').hidden = locked;
      $('pair-button').disabled = phase === 'pairing';
      if (phase === 'code' && lastState.reason) {
        $('pair-message').textContent = t(lastState.reason);
        // Ready for the next try: the digits selected, so that typing replaces them.
        $('code').focus({ preventScroll: true });
        $('code').select();
      }
      if (phase === 'pairing') $('pair-message').textContent = '';
      if (shown !== 'pair' && !locked) focusSoon($('code'));
    } else if (view === 'dictate') {
      const deviceName = connection.deviceName;
      $('paired-as').textContent = deviceName ? t('pairedAs', deviceName) : '';
      if (shown !== 'dictate') focusSoon($('text'));
    }
    shown = view;
  }

  function focusSoon(el) {
    win.requestAnimationFrame(() => {
      if (!el.closest('[hidden]')) el.focus({ preventScroll: true });
    });
  }

  // ---- pairing

  const codeInput = $('code');
  codeInput.addEventListener('input', () => {
    const digits = codeInput.value.replace(/[^0-9]/g, '').slice(0, 4);
    if (digits !== codeInput.value) codeInput.value = digits;
    $('pair-message').textContent = '';
  });
  $('pair-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const code = codeInput.value.trim();
    if (!connection.submitCode(code)) {
      $('pair-message').textContent = t('codeFormat');
      codeInput.focus();
      return;
    }
    $('pair-message').textContent = '';
  });
  $('locked-retry').addEventListener('click', () => connection.reconnectNow());
  $('replaced-retry').addEventListener('click', () => connection.reconnectNow());

  // ---- dictation

  const box = $('text');
  let composing = false;
  let autoTimer = null;

  function sendText() {
    clearTimeout(autoTimer);
    autoTimer = null;
    const text = box.value;
    if (!text.trim()) {
      box.focus();
      return;
    }
    if (utf8Length(text) > maximumTextBytes) {
      $('text-message').textContent = t('tooLong');
      return;
    }
    sendEntry({ id: randomUuid(), kind: 'transcript', text, state: 'queued', receipt: '', resent: false });
    box.value = '';
    const message = $('text-message');
    if (message.textContent) message.textContent = '';
    // focus() lays the page out first, even where the box has the focus already.
    if (doc.activeElement !== box) box.focus({ preventScroll: true });
  }

  function pressKey(key) {
    sendEntry({ id: randomUuid(), kind: 'key', text: key, state: 'queued', receipt: '', resent: false });
  }

  function resend(id) {
    const entry = entryOf(id);
    if (!entry || (entry.state !== 'failed' && entry.state !== 'uncertain')) return;
    // A refused text was not remembered by the computer: the same id goes in anew.
    entry.state = 'queued';
    entry.receipt = '';
    renderEntry(entry);
    connection.send(entry.kind, entry.text, entry.id);
  }

  // Buttons must not take the focus from the box: the phone's keyboard, and its dictation,
  // stay up.
  for (const button of [$('send'), $('speak'), ...$('keys').querySelectorAll('button')]) {
    button.addEventListener('mousedown', (e) => e.preventDefault());
  }
  $('send').addEventListener('click', sendText);
  for (const button of $('keys').querySelectorAll('button[data-key]')) {
    button.addEventListener('click', () => pressKey(button.dataset.key));
  }
  box.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      sendText();
    }
  });
  box.addEventListener('compositionstart', () => {
    composing = true;
  });
  box.addEventListener('compositionend', () => {
    composing = false;
    armAutoSend();
  });
  box.addEventListener('input', () => {
    $('text-message').textContent = '';
    armAutoSend();
  });

  function armAutoSend() {
    clearTimeout(autoTimer);
    autoTimer = null;
    if (!settings.autoSend || composing || !box.value.trim()) return;
    autoTimer = setTimeout(() => {
      autoTimer = null;
      if (!composing && settings.autoSend) sendText();
    }, settings.delay * 1000);
  }

  $('auto-send').addEventListener('change', () => {
    settings.autoSend = $('auto-send').checked;
    delaySelect.disabled = !settings.autoSend;
    store.write(settingsKey, settings);
    armAutoSend();
  });
  delaySelect.addEventListener('change', () => {
    settings.delay = Number(delaySelect.value);
    store.write(settingsKey, settings);
    armAutoSend();
  });
  $('unpair').addEventListener('click', () => {
    if (!win.confirm(t('unpairConfirm'))) return;
    connection.unpair();
  });

  // Speech recognition, where the browser offers it to the page (secure contexts only); the
  // keyboard's own dictation is the main road.
  const Recognition = win.isSecureContext && (win.SpeechRecognition || win.webkitSpeechRecognition);
  if (Recognition) {
    const speak = $('speak');
    let recognition = null;
    speak.hidden = false;
    speak.addEventListener('click', () => {
      if (recognition) {
        recognition.stop();
        return;
      }
      recognition = new Recognition();
      recognition.lang = language === 'en' ? 'en' : 'zh-CN';
      recognition.interimResults = false;
      recognition.continuous = true;
      recognition.onresult = (event) => {
        for (let i = event.resultIndex; i < event.results.length; i++) {
          if (event.results[i].isFinal) box.value += event.results[i][0].transcript;
        }
        armAutoSend();
      };
      recognition.onend = () => {
        recognition = null;
        speak.classList.remove('on');
        speak.textContent = t('speak');
      };
      speak.classList.add('on');
      speak.textContent = t('stopSpeaking');
      try {
        recognition.start();
      } catch {
        recognition.onend();
      }
    });
  }

  // ---- coming back

  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'visible' && phase === 'waiting') connection.reconnectNow();
  });
  win.addEventListener('online', () => {
    if (phase === 'waiting') connection.reconnectNow();
  });
  win.addEventListener('offline', render);
  // A page left for another (a link, the back button) may live on in the browser's back/forward
  // cache with its socket open, holding the computer's one place for a phone: it lets go, and
  // takes the place again when it is shown anew.
  win.addEventListener('pagehide', () => connection.stop());
  win.addEventListener('pageshow', (event) => {
    if (event.persisted) connection.reconnectNow();
  });

  renderHistory();
  render();
  connection.start();
  // For the load measurement: the page is ready for the user's first tap.
  win.performance?.mark?.('quillcast-usable');
  return { connection, language };
}
