import { useEffect } from 'react';
import { listen, unlistenAll, type Unlisten } from '../host/bridge';
import { clearErrorsOnNewSession } from './assistant';
import { handleAudioSegment, toggleRecording, type AudioSegmentPayload } from './listening';
import { newQuestion, submitAnswer } from './practice';
import { practiceStore } from './practiceStore';
import { sendScreenshots } from './screenshotQueue';

/**
 * The chat window's practice actions, with the listening listeners installed once per mount and
 * the error box emptied for every new session.
 */
export function usePracticeActions() {
  useEffect(() => {
    const registrations: Promise<Unlisten>[] = [
      listen<AudioSegmentPayload>('audio-segment', (payload) => {
        if (payload && typeof payload.wav_base64 === 'string') void handleAudioSegment(payload);
      }),
      listen<unknown>('recording-changed', (payload) => practiceStore.getState().setRecording(Boolean(payload))),
    ];
    const stopWatchingSession = clearErrorsOnNewSession();
    return () => {
      stopWatchingSession();
      unlistenAll(registrations);
    };
  }, []);
  return { sendScreenshots, newQuestion, submitAnswer, toggleRecording };
}
