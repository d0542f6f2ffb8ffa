import { useEffect } from 'react';
import { markPage, useAppliedTheme } from '../lib/theme';

export function IslandApp() {
  useAppliedTheme();
  useEffect(() => markPage('island'), []);
  return null;
}
