// Where each remote server's host really is: the native side resolves it
// with ssh's configuration (an alias becomes its HostName). Asked once per
// server after the settings load or change; the answers only add to what the
// page shows, so a failure leaves the host as written.

import { invoke } from './bridge.js';
import { render } from './render.js';
import { state } from './state.js';

let round = 0;

// Forgets every resolved address and asks for each remote server's again.
export function refreshAddresses() {
  const mine = ++round;
  state.addresses = {};
  const servers = (state.settings && state.settings.servers) || [];
  for (const s of servers) {
    if (s.kind === 'local') continue;
    invoke('resolve_server_address', { serverId: s.id }).then((address) => {
      if (mine !== round) return;  // the settings changed since
      state.addresses[s.id] = address;
      render();
    }, () => {});
  }
}
