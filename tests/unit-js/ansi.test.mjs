// Log text to markup: colours kept, everything else inert.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const ansi = await import('../../ui/js/ansi.js');

test('colour codes become spans and markup in a log stays text', () => {
  const cases = [
    ['plain', [['plain', 'plain']]],
    ['<b>bold</b> & "q"', [['&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;', '<b>bold</b> & "q"']]],
    ['\x1b[31mred\x1b[0m ok', [['<span class="ansi-fg1">red</span> ok', 'red ok']]],
    ['\x1b[1;92mG\x1b[22mg\x1b[m.', [['<span class="ansi-fg10 ansi-bold">G</span><span class="ansi-fg10">g</span>.', 'Gg.']]],
    ['\x1b[38;5;3mY\x1b[38;2;1;2;3mZ\x1b[39m', [['<span class="ansi-fg3">Y</span><span class="ansi-fg3">Z</span>', 'YZ']]],
    ['\x1b[33mspans\nlines\x1b[0m', [['<span class="ansi-fg3">spans</span>', 'spans'], ['<span class="ansi-fg3">lines</span>', 'lines']]],
    ['\x1b]0;title\x07a\x1b[2Jb\x1b[?25lc\rd\x07e\x1b', [['abcde', 'abcde']]],
    ['\x1b[31m<img src=x onerror=alert(1)>', [['<span class="ansi-fg1">&lt;img src=x onerror=alert(1)&gt;</span>', '<img src=x onerror=alert(1)>']]],
    ['a\n\nb\n', [['a', 'a'], ['', ''], ['b', 'b']]],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(ansi.logLinesHtml(text).map((l) => [l.html, l.plain]), want, JSON.stringify(text));
  }
});

test('stripAnsi and error lines', () => {
  assert.equal(ansi.stripAnsi('\x1b[1mERROR\x1b[0m x\x1b]8;;u\x1b\\y\tz'), 'ERROR xy\tz');
  for (const line of ['ERROR 12-17 x', 'Traceback (most recent call last):', 'ValueError Exception']) {
    assert.ok(ansi.isErrorLine(line), line);
  }
  assert.ok(!ansi.isErrorLine('INFO error count 0'));
});
