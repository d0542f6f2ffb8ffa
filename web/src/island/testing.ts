import { installFakeHost, type FakeHost } from '../host/fakeHost';

/** A fake host that answers every command the island page sends with null. */
export function installIslandHost(): FakeHost {
  const host = installFakeHost('island');
  for (const cmd of [
    'refresh_capture_exclusion',
    'island_expand',
    'bring_island_front',
    'island_collapse',
    'island_set_locked',
    'island_report_panel_height',
    'island_report_pill_width',
    'dispatch_app_action',
    'quit_app',
    'suspend_hotkeys',
    'plugin:window|set_focus',
    'set_window_opacity',
  ]) {
    host.on(cmd);
  }
  host.on('overlay_interactable', () => true);
  host.on('resume_hotkeys', () => []);
  host.on('update_hotkeys', () => []);
  return host;
}
