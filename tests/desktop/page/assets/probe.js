// A page of the tests: speaks the desktop bridge and shows what happened as colours the tests read.

// The program's relay in the top frame: a call goes out as an event on the window and its answer
// comes back as one.
function relay(win) {
  let here = false;
  const onHere = () => { here = true; };
  win.addEventListener('velquon:here', onHere);
  win.dispatchEvent(new CustomEvent('velquon:hello'));
  win.removeEventListener('velquon:here', onHere);
  if (!here) return null;
  const pending = new Map();
  let next = 1;
  win.addEventListener('velquon:answer', (e) => {
    const a = JSON.parse(e.detail);
    const resolve = pending.get(a.id);
    pending.delete(a.id);
    if (resolve) resolve(a.text);
  });
  return {
    postMessage: (text) => new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      win.dispatchEvent(new CustomEvent('velquon:call', { detail: JSON.stringify({ id, text }) }));
    }),
  };
}
const handler = relay(window);
// The tests' outside server, in the test's own network namespace.
const outside = 'http://127.0.0.1:18080';

async function call(method, ...args) {
  const answer = JSON.parse(await handler.postMessage(JSON.stringify({ method, args })));
  if ('error' in answer) throw new Error(answer.error);
  return answer.result;
}

const flow = document.getElementById('flow');
function step(colour, text) {
  flow.style.background = colour;
  flow.textContent = text;
}

// Set by "stay": the link stays up after the login.
let stay = false;
let offer = null;
const updateBox = document.getElementById('update-box');

window.__velquonEvent = (name, data) => {
  if (name === 'version-push') {
    offer = data;
    updateBox.style.background = '#0000ff';
    updateBox.textContent = data.version;
  }
  if (name === 'websocket-status' && data && data.connected === true) {
    step('#0000ff', 'event');
    if (stay) return;
    // The link says "connected" before its token goes out; let the token reach the backend first.
    setTimeout(() => {
      call('DisconnectWebsocket').then(() => step('#00ff00', 'disconnected'), (e) => step('#ff00ff', String(e)));
    }, 500);
  }
};

// The theme a previous run left in local storage decides the colour; then the next run finds one.
const theme = document.getElementById('theme');
theme.style.background = localStorage.getItem('theme') === 'dark' ? '#00ff00' : '#ff0000';
localStorage.setItem('theme', 'dark');

document.getElementById('quit').onclick = () => call('ForceQuit');
document.getElementById('minimise').onclick = () => call('window:minimise');
document.getElementById('maximise').onclick = () => call('window:toggleMaximise');
document.getElementById('hide').onclick = () => call('HideWindow');
// An update the backend never offered must be refused; the one it offered must start.
document.getElementById('update').onclick = async () => {
  const paint = (colour, text) => {
    updateBox.style.background = colour;
    updateBox.textContent = text;
  };
  try {
    const bad = await call('StartUpdate', '9.9.9', `${outside}/evil.exe`, 'x', 99999, 15, '0'.repeat(64), false);
    if (bad.success !== false) return paint('#ff00ff', 'outside update started');
    if (!offer) return paint('#ff00ff', `no offer; ${bad.msg}`);
    const o = offer;
    const good = await call('StartUpdate', o.version, o.download_url, o.changelog, o.version_code, o.file_size,
      o.file_hash, o.force_update);
    paint(good.success === true ? '#00ff00' : '#ff00ff', `${bad.msg} | ${good.msg}`);
  } catch (e) {
    paint('#ff00ff', String(e));
  }
};

document.getElementById('stay').onclick = () => {
  stay = true;
  document.getElementById('login').onclick();
};
document.getElementById('login').onclick = async () => {
  try {
    const login = await call('BackendLogin', { username: 'cafe01', password: 'cafe01-pass' });
    if (!login.success) throw new Error(login.message);
    step('#ffff00', 'answered');
    await call('ConnectWithToken', { token: login.token, userInfo: login.user });
  } catch (e) {
    step('#ff00ff', String(e));
  }
};

// Ways out: each must leave the page where it is.
const ways = {
  location: () => { window.location.href = `${outside}/location`; },
  open: () => { window.open(`${outside}/open`); },
  link: () => document.getElementById('link').click(),
  blank: () => document.getElementById('blank').click(),
  form: () => document.getElementById('form').submit(),
  iframe: () => {
    const f = document.createElement('iframe');
    f.src = `${outside}/iframe`;
    document.getElementById('frames').appendChild(f);
  },
  nope: () => { window.location.href = 'velquon://app/nope'; },
  index: () => { window.location.href = 'velquon://app/index.html#/elsewhere'; },
  // One account made by this page, then a frame of our own that tries to make another.
  frame: async () => {
    await call('CreateSubControlAccount', { username: 'top', password: 'top-pass-1', displayName: 'top' });
    const f = document.createElement('iframe');
    f.src = './frame.html';
    document.getElementById('frames').appendChild(f);
  },
};
for (const [name, go] of Object.entries(ways)) document.getElementById(`go-${name}`).onclick = go;

// Holds the page's thread, asking the outside server over and over until it says "go", so that the
// program's events pile up; a minute at most.
document.getElementById('block').onclick = () => setTimeout(() => {
  const until = Date.now() + 60000;
  for (;;) {
    const ask = new XMLHttpRequest();
    ask.open('GET', `${outside}/hold`, false);
    try {
      ask.send();
      if (ask.responseText === 'go') return step('#00ff00', 'let go');
    } catch (_) {}
    if (Date.now() > until) return step('#ff00ff', 'never let go');
  }
}, 0);
window.addEventListener('message', (e) => {
  if (!e.data || typeof e.data.frame !== 'string') return;
  const box = document.getElementById('frame');
  box.textContent = e.data.frame;
  box.style.background = e.data.frame === 'none' ? '#00ff00' : '#ff00ff';
});

// What the page made of the last primary press: green once the window was asked to start a drag,
// blue when the press was not on a drag region.
const press = document.getElementById('press');
window.addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  if (getComputedStyle(e.target).getPropertyValue('--velquon-drag').trim() === 'drag') {
    call('window:startDrag').then(() => { press.style.background = '#00ff00'; }, () => { press.style.background = '#ff00ff'; });
  } else {
    press.style.background = '#0000ff';
  }
});

// The page's own checks of the transport and the scheme: an unknown method and a call that is not JSON
// answer errors (never hang), a missing file is 404, a script is served as JavaScript.
Promise.all([
  call('NoSuchOperation').then(() => 'answered', (e) => e.message),
  handler.postMessage('not json').then((a) => JSON.parse(a).error),
  fetch('./assets/missing.js').then((r) => r.status),
  fetch('./assets/probe.js').then((r) => r.headers.get('content-type')),
]).then(([unknown, bad, missing, type]) => {
  const ok = unknown === 'unknown method: NoSuchOperation' && typeof bad === 'string' && bad.length > 0 &&
    missing === 404 && /^text\/javascript\b/.test(type);
  const box = document.getElementById('checks');
  box.style.background = ok ? '#00ffff' : '#ff00ff';
  box.textContent = `${unknown} | ${bad} | ${missing} | ${type}`;
});

// The characters of the log rows of device type "字形", in the pages' own fonts: one a cell of a grid,
// each screen led by a blank and by a character no font has; a click shows the next screen. The
// strip at the top left turns green or blue as each screen is drawn.
const GLYPH_CELL = 30, GLYPH_COLS = 38, GLYPH_ROWS = 22;
call('GetOperationLogs', { limit: 1000 }).then((logs) => {
  const rows = logs.filter((l) => l.deviceType === '字形').sort((a, b) => Number(a.roomNo) - Number(b.roomNo));
  if (rows.length === 0) return;
  const chars = Array.from(rows.map((l) => l.action).join(''));
  const perScreen = GLYPH_COLS * GLYPH_ROWS - 2;
  const box = document.getElementById('glyphs');
  box.classList.add('on');
  let screen = 0;
  const draw = () => {
    box.replaceChildren();
    const cells = [' ', '\u{10FFFD}', ...chars.slice(screen * perScreen, (screen + 1) * perScreen)];
    cells.forEach((c, i) => {
      const span = document.createElement('span');
      span.style.left = `${20 + (i % GLYPH_COLS) * GLYPH_CELL}px`;
      span.style.top = `${20 + Math.floor(i / GLYPH_COLS) * GLYPH_CELL}px`;
      span.textContent = c;
      box.appendChild(span);
    });
    const mark = document.createElement('span');
    mark.id = 'screen';
    mark.style.background = screen % 2 === 0 ? '#00ff00' : '#0000ff';
    box.appendChild(mark);
  };
  draw();
  box.addEventListener('click', () => {
    screen++;
    draw();
  });
});
