// The questions the page asks the native side at start-up. index.html runs
// this module on its own, as soon as it has loaded, so the answers travel
// while the rest of the page's modules load; main.js takes them from here.

import { invoke } from './bridge.js';

export const platformAnswer = invoke('platform_info');
export const settingsAnswer = invoke('get_settings');
// A settings file that could not be read; null when it was read or not asked.
export const loadProblemAnswer = invoke('settings_load_problem').catch(() => null);
// Both are awaited by main.js; a failure there is shown, not unhandled.
platformAnswer.catch(() => {});
settingsAnswer.catch(() => {});
