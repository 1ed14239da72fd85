// The test page's script: counts the stream events it receives, so that the
// tests can check order and responsiveness.
const status = document.getElementById('status');
window.received = [];
window.vellShell.listen('stream_token', (e) => {
  window.received.push(e.payload);
});
status.textContent = 'ready';
document.body.dataset.ready = 'true';
