// The answers to the questions the application asks at start-up: the native
// bridge sends them as soon as the page's document exists, so they travel
// while the page's modules load; main.js takes them from here.

import { startupAnswer } from './bridge.js';

export const platformAnswer = startupAnswer('platform_info');
export const settingsAnswer = startupAnswer('get_settings');
// A settings file that could not be read; null when it was read or not asked.
export const loadProblemAnswer = startupAnswer('settings_load_problem').catch(() => null);
// Both are awaited by main.js; a failure there is shown, not unhandled.
platformAnswer.catch(() => {});
settingsAnswer.catch(() => {});
