// A page of the program's own shown in a sub-frame: it tries the bridge by every means of its own
// window and tells the top page what it found.
const call = JSON.stringify({
  method: 'CreateSubControlAccount',
  args: [{ username: 'frame', password: 'frame-pass-1', displayName: 'frame' }],
});
const found = [];
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velquon;
if (handler) {
  found.push('handler');
  handler.postMessage(call);
}
let here = false;
window.addEventListener('velquon:here', () => { here = true; });
window.dispatchEvent(new CustomEvent('velquon:hello'));
window.dispatchEvent(new CustomEvent('velquon:call', { detail: JSON.stringify({ id: 1, text: call }) }));
if (here) found.push('relay');
parent.postMessage({ frame: found.join(',') || 'none' }, '*');
