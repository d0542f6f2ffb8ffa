import { settingsStore } from '../lib/stores';
import type { LiveAssistPreferences, PracticePreferences } from './prompts';
import { serverConfigStore } from './serverConfigStore';

// Read at the moment of each request, so a settings change applies to the next one.
export function liveAssistPreferences(): LiveAssistPreferences {
  const { mode, language, answerLanguage, customPrompt } = settingsStore.getState();
  return { mode, language, answerLanguage, customPrompt };
}

export function practicePreferences(): PracticePreferences {
  return { ...liveAssistPreferences(), difficulty: serverConfigStore.getState().difficulty };
}
