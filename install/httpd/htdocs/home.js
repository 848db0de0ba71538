// After a login: straight on to the status page. Accounts that still have
// the default password are named there once, in a notice for the
// administrator (the agent tells this page only once per login). Without
// the script this page shows the notice and a link on.
'use strict';

(function () {
  const bits = parseInt(document.body.dataset.defaultPasswords, 10) || 0;
  const names = ['admin', 'device', 'user'].filter((_, i) => bits & (1 << i));
  try {
    if (names.length) sessionStorage.setItem('halvex-default-passwords', names.join(', '));
    location.replace('/en/device/index.asp');
    return;
  } catch (notStored) {
    if (!names.length) {
      location.replace('/en/device/index.asp');
      return;
    }
  }
  document.getElementById('accounts').textContent = names.join(', ');
  document.getElementById('default-passwords').hidden = false;
})();
