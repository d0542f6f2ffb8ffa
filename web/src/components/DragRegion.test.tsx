// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { GateCard } from './GateCard';

afterEach(cleanup);

describe('the drag regions of the gate card', () => {
  it.each([
    ['the strip above the heading', () => document.querySelector('.gate-drag')!, 0, true],
    ['the heading', () => screen.getByRole('heading'), 0, true],
    ['the heading with the secondary button', () => screen.getByRole('heading'), 2, false],
  ])('a press on %s', async (_where, element, button, drags) => {
    const host = installFakeHost('login').on('plugin:window|start_dragging');
    render(
      <GateCard heading="Sign in">
        <input />
      </GateCard>,
    );
    const leftToThePage = fireEvent.mouseDown(element(), { button });
    await Promise.resolve();
    expect(host.invoked('plugin:window|start_dragging')).toEqual(drags ? [{ cmd: 'plugin:window|start_dragging', args: { label: 'login' } }] : []);
    // A press that moves the window starts no text selection in the page.
    expect(leftToThePage).toBe(!drags);
  });
});
