// The page's languages: Simplified Chinese and English, chosen from the phone's languages with
// the computer's rule, and the receiver's own string tables to show its receipts in that language.

// zh, zh-CN, zh-SG, zh-Hans-* -> zh-Hans; en, en-* -> en; Traditional Chinese takes neither.
export function matchLanguage(tag) {
  const parts = String(tag).replace(/_/g, '-').toLowerCase().split('-');
  if (parts[0] === 'en') return 'en';
  if (parts[0] !== 'zh') return null;
  if (parts.length === 1 || ['hans', 'cn', 'sg'].includes(parts[1])) return 'zh-Hans';
  return null;
}

// The first of the phone's languages that has a table; zh-Hans when none has.
export function pageLanguage(languages) {
  for (const tag of languages || []) {
    const code = matchLanguage(tag);
    if (code) return code;
  }
  return 'zh-Hans';
}

const texts = {
  en: {
    title: 'Quillcast',
    connecting: 'Connecting to the computer…',
    connected: 'Connected to %1',
    offline: 'Not connected. Trying again in %1 s…',
    offlineNow: 'Not connected. Trying again…',
    noNetwork: 'No network. Texts are kept and sent once the computer is reachable.',
    pairHeading: 'Pair with %1',
    pairHeadingUnknown: 'Pair with the computer',
    pairIntro: 'Dictate on this phone, and the words appear at the cursor on the computer.',
    pairHint: 'Enter the four-digit page code that Quillcast shows on the computer, beside the QR code.',
    codeLabel: 'Page code',
    pairButton: 'Pair',
    pairing: 'Pairing…',
    codeFormat: 'The code is four digits.',
    wrongCode: 'That code was not right. Check the page code on the computer and try again.',
    staleLink: 'The QR code is out of date. Scan the new one, or enter the page code.',
    locked: 'Too many wrong codes. Refresh the code on the computer, then try again.',
    tryAgain: 'Try again',
    refreshed: 'The code was renewed on the computer meanwhile. Enter the new code.',
    notSaved: 'The computer could not save the pairing. Please enter the code again.',
    forgotten: 'This phone was forgotten on the computer. Enter the code to pair again.',
    unknownDevice: 'The computer no longer knows this phone. Enter the code to pair again.',
    otherComputer: 'This is another computer than the one this phone was paired with. Enter its code to pair.',
    notAuthenticated: 'The computer could not be verified. Trying again…',
    anotherPhone: 'Another phone is connected to the computer. Trying again in %1 s…',
    replaced: 'This page was opened again elsewhere on this phone, which is connected now.',
    reconnect: 'Connect here',
    textLabel: 'Text to send',
    textPlaceholder: 'Tap here, then the microphone on the keyboard, and speak',
    send: 'Send',
    keysLabel: 'Keys on the computer',
    keyEnter: 'Return',
    keyDelete: 'Backspace',
    keyUp: 'Up',
    keyDown: 'Down',
    keyLeft: 'Left',
    keyRight: 'Right',
    historyLabel: 'Sent',
    historyEmpty: 'Texts you send appear here with the computer’s answer.',
    waiting: 'Waiting for the computer…',
    queued: 'Kept on the phone; sent when connected',
    sendAgain: 'Send again',
    resentNote: 'Sent again after the connection was lost. If the computer restarted meanwhile, it may appear twice.',
    tooLong: 'This text is too long to send at once (at most 64,000 bytes). Please split it.',
    settings: 'Settings',
    autoSend: 'Send by itself after a pause',
    autoSendDelay: 'Pause before sending',
    seconds: '%1 s',
    speak: 'Speak',
    stopSpeaking: 'Stop',
    unpair: 'Forget this computer on this phone',
    unpairConfirm: 'Forget this computer? You will need the code to pair again.',
    pairedAs: 'This phone is listed on the computer as “%1”.',
    storageBlocked: 'This browser keeps no data for the page (private mode?): you will need the code every time.',
    noScript: 'This page needs JavaScript.',
    badState: 'Something went wrong: %1',
  },
  'zh-Hans': {
    title: 'Quillcast',
    connecting: '正在连接电脑…',
    connected: '已连接 %1',
    offline: '未连接，%1 秒后重试…',
    offlineNow: '未连接，正在重试…',
    noNetwork: '没有网络。文字会保留在手机上，连上电脑后发送。',
    pairHeading: '与 %1 配对',
    pairHeadingUnknown: '与电脑配对',
    pairIntro: '在这台手机上口述，文字会出现在电脑的光标处。',
    pairHint: '请输入电脑上 Quillcast 在二维码旁显示的四位网页配对码。',
    codeLabel: '网页配对码',
    pairButton: '配对',
    pairing: '正在配对…',
    codeFormat: '配对码为四位数字。',
    wrongCode: '配对码不正确。请核对电脑上显示的网页配对码后重试。',
    staleLink: '二维码已过期。请扫描新的二维码，或输入网页配对码。',
    locked: '配对码错误次数过多。请在电脑上刷新配对码后重试。',
    tryAgain: '重试',
    refreshed: '电脑上的配对码刚刚更新，请输入新的配对码。',
    notSaved: '电脑未能保存配对，请重新输入配对码。',
    forgotten: '电脑已忘记这台手机，请输入配对码重新配对。',
    unknownDevice: '电脑不再认识这台手机，请输入配对码重新配对。',
    otherComputer: '这不是这台手机配对过的那台电脑。请输入它的配对码进行配对。',
    notAuthenticated: '无法验证这台电脑，正在重试…',
    anotherPhone: '另一台手机已连接到电脑，%1 秒后重试…',
    replaced: '此网页已在这台手机的其他地方再次打开，现在由那里连接。',
    reconnect: '在这里连接',
    textLabel: '要发送的文字',
    textPlaceholder: '点这里，再点键盘上的麦克风，开始说话',
    send: '发送',
    keysLabel: '电脑上的按键',
    keyEnter: '回车',
    keyDelete: '退格',
    keyUp: '上',
    keyDown: '下',
    keyLeft: '左',
    keyRight: '右',
    historyLabel: '已发送',
    historyEmpty: '发送的文字会显示在这里，并附上电脑的回复。',
    waiting: '正在等待电脑回复…',
    queued: '已保存在手机上，连接后发送',
    sendAgain: '再次发送',
    resentNote: '连接中断后已重新发送。如果电脑在此期间重启过，文字可能出现两次。',
    tooLong: '文字太长，无法一次发送（最多 64000 字节），请分段发送。',
    settings: '设置',
    autoSend: '停顿后自动发送',
    autoSendDelay: '自动发送前的停顿',
    seconds: '%1 秒',
    speak: '说话',
    stopSpeaking: '停止',
    unpair: '在这台手机上忘记这台电脑',
    unpairConfirm: '要忘记这台电脑吗？之后需要配对码才能重新配对。',
    pairedAs: '这台手机在电脑上显示为“%1”。',
    storageBlocked: '此浏览器不为网页保存数据（无痕模式？），每次都需要输入配对码。',
    noScript: '此网页需要 JavaScript。',
    badState: '出现错误：%1',
  },
};

export const pageTexts = texts;

// The page's own text in a language, %1, %2 ... filled in order.
export function pageText(language, key, ...args) {
  const table = texts[language] || texts['zh-Hans'];
  const text = table[key] ?? texts.en[key] ?? key;
  return text.replace(/%(\d)/g, (whole, n) => (args[n - 1] !== undefined ? String(args[n - 1]) : whole));
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Re-translation of a receiver's text (a source text, or a translation in either language) into
// the page's language, as the computer's window does with its stored status lines. tables is
// { en: [[source, translation], ...], 'zh-Hans': [...] }.
export class ReceiptTranslator {
  constructor(tables, language) {
    this.language = language;
    this.target = new Map(tables[language] || []);
    this.exact = new Map();
    this.patterns = [];
    for (const code of ['en', 'zh-Hans']) {
      for (const [source, translation] of tables[code] || []) {
        if (!this.exact.has(translation)) this.exact.set(translation, source);
        if (!translation.includes('%@')) continue;
        const pieces = translation.split('%@');
        if (pieces.every((piece) => piece === '')) continue;
        this.patterns.push({
          source,
          regex: new RegExp(`^${pieces.map(escapeRegExp).join('([\\s\\S]*?)')}$`),
        });
      }
      // The source texts themselves, for receipts sent as written.
      for (const [source] of tables[code] || []) {
        if (!this.exact.has(source)) this.exact.set(source, source);
      }
    }
  }

  // The source text and arguments of a receiver's text, or null when it is none of them.
  recognise(text) {
    const source = this.exact.get(text);
    if (source !== undefined) return { source, args: [] };
    for (const { source: key, regex } of this.patterns) {
      const match = regex.exec(text);
      if (match) return { source: key, args: match.slice(1) };
    }
    return null;
  }

  lookup(source) {
    return this.target.get(source) ?? source;
  }

  translate(text) {
    const found = this.recognise(text);
    if (!found) return text;
    const format = this.lookup(found.source);
    if (!found.args.length) return format;
    // Arguments that are texts of their own (a key's name) follow the language too.
    const args = found.args.map((arg) => {
      const source = this.exact.get(arg);
      return source === undefined ? arg : this.lookup(source);
    });
    let i = 0;
    return format.replace(/%@|%%/g, (token) => (token === '%%' ? '%' : (args[i++] ?? '')));
  }
}
