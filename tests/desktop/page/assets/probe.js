// A page of the tests: speaks the desktop bridge and shows what happened as colours the tests read.
const handler = window.webkit.messageHandlers.velquon;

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

window.__velquonEvent = (name, data) => {
  if (name === 'websocket-status' && data && data.connected === true) {
    step('#0000ff', 'event');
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
