// A click on the navigation while the page starts is not lost: the real
// application's page is loaded again with its renderer slowed down (CPU
// throttling), so that the navigation shows while the page's modules are
// still loading, and a real click lands there.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp, sleep } = require('./harness');

let app;
before(async () => { app = await startApp(); });
after(async () => { if (app) await app.stop(); });

// Where the nav button of `view` is (the layout does not move at start-up).
async function navPoint(view) {
  const box = await (await app.page.$(`#nav button[data-view="${view}"]`)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// The page as it is now, read without waiting for anything of the page's own.
// `loading`: the document has not finished loading (it is parsed at once; its
// modules then load and run).
const peek = () => app.page.evaluate(() => ({
  loading: document.readyState !== 'complete',
  nav: document.querySelectorAll('#nav button[data-view]').length,
  booted: (document.getElementById('platformNote')?.textContent ?? '') !== '',
})).catch(() => ({ loading: true, nav: 0, booted: false }));

test('a view picked while the page still loads opens once it is ready, and loads what it shows', async () => {
  const models = await navPoint('models');
  const containers = await navPoint('containers');
  const cdp = await app.page.target().createCDPSession();
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 30 });
  try {
    app.page.reload().catch(() => {});
    let now = await peek();
    for (let i = 0; i < 2000 && !(now.nav === 8 && now.loading); i++) {
      await sleep(5);
      now = await peek();
    }
    assert.deepEqual(now, { loading: true, nav: 8, booted: false }, 'the navigation shows before the page is ready');
    // Two clicks: the last one counts.
    await app.page.mouse.click(containers.x, containers.y);
    await app.page.mouse.click(models.x, models.y);
  } finally {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  }
  await app.page.waitForFunction(() => document.getElementById('platformNote').textContent !== '');
  assert.deepEqual(await app.evaluate(() => ({
    active: [...document.querySelectorAll('#nav button.active')].map((b) => b.dataset.view),
    title: document.querySelector('#main h1').textContent,
  })), { active: ['models'], title: 'Models' });
  // Opening the view looked for the model folders, as a click after start-up does.
  await app.page.waitForFunction(() => !/Press Refresh|Checking…/.test(document.querySelector('#main .panel').textContent),
    { timeout: 20000 });
});
