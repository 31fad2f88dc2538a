// The page's own module instances for what drives the window from outside
// (the page tests and the benchmark), which cannot reach a module by its
// source path once the modules are bundled. The page itself never imports it.
export * as actions from './actions.js';
export * as bridge from './bridge.js';
export * as dialogs from './dialogs.js';
export * as render from './render.js';
export * as state from './state.js';
export * as util from './util.js';
export * as modelStatus from './views/model_status.js';
