'use strict';
// Fills the page from the stand-in runtime's own answers.
function show(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}
fetch('/health/ready', { headers: { Accept: 'application/json' } })
  .then((response) => response.json())
  .then((ready) => {
    show('session', ready.runtimeSessionId || '—');
    show('generation', String(ready.generation));
  })
  .catch(() => show('session', 'not ready'));
fetch('/api/settings', { headers: { Accept: 'application/json' } })
  .then((response) => response.json())
  .then((settings) => show('language', settings.interface ? settings.interface.defaultLanguage : 'none yet'))
  .catch(() => show('language', '—'));
