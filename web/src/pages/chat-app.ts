import { useEffect, type ComponentType } from 'react';
import { markPage, useAppliedTheme } from '../lib/theme';

// The chat application is built on its own branch; until it is present this page shows an empty
// themed surface. The glob resolves at build time, so the real one is picked up as soon as it lands.
const found = import.meta.glob<{ ChatApp: ComponentType }>('../chat/ChatApp.tsx', { eager: true });
import.meta.glob('../styles/ChatApp.css', { eager: true });

function PendingChatApp() {
  useAppliedTheme();
  useEffect(() => markPage(null), []);
  return null;
}

export const ChatApp: ComponentType = found['../chat/ChatApp.tsx']?.ChatApp ?? PendingChatApp;
