// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, it } from 'vitest';
import { MAX_CHAT_HEIGHT, MIN_CHAT_HEIGHT } from '../src/chat/ChatApp';
import { PANEL_MAX_HEIGHT, PILL_MAX_WIDTH, PILL_MIN_WIDTH } from '../src/island/island-data';

// The host enforces the same limits on what the pages ask for; tests/fixtures/page-limits.json holds
// them once, and a host unit test checks its side against it too.
const FIXTURE = resolve(__dirname, '../../tests/fixtures/page-limits.json');

it('asks within the limits the host enforces', () => {
  const limits = JSON.parse(readFileSync(FIXTURE, 'utf8'));
  expect({
    chat: { minHeight: MIN_CHAT_HEIGHT, maxHeight: MAX_CHAT_HEIGHT },
    island: { pillMinWidth: PILL_MIN_WIDTH, pillMaxWidth: PILL_MAX_WIDTH, panelMaxHeight: PANEL_MAX_HEIGHT },
  }).toEqual(limits);
});
