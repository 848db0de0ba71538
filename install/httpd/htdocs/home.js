// After a login: the administrator is told once about accounts that still
// have the default password; everyone else goes straight to the status page.
'use strict';

(function () {
  const bits = parseInt(document.body.dataset.defaultPasswords, 10) || 0;
  if (!bits) {
    location.replace('/en/device/index.asp');
    return;
  }
  const names = ['admin', 'device', 'user'].filter((_, i) => bits & (1 << i));
  document.getElementById('accounts').textContent = names.join(', ');
  document.getElementById('default-passwords').hidden = false;
})();
