import { newQuestion, submitAnswer } from './practice';
import { sendScreenshots } from './screenshotQueue';
import { toggleRecording } from './listening';

/** The chat window's practice actions; the flows keep their own state, so the hook only hands them out. */
export function usePracticeActions() {
  return { sendScreenshots, newQuestion, submitAnswer, toggleRecording };
}
