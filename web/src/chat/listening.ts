import { invoke } from '../host/bridge';
import { practiceStore } from './practiceStore';

/** Stops recording when the page thinks it records; the host's refusal changes nothing here. */
export async function stopListening(): Promise<void> {
  if (!practiceStore.getState().recording) return;
  try {
    await invoke('stop_recording');
  } catch {
    // The page stops listening whatever the host says.
  }
  practiceStore.getState().setRecording(false);
}

/** Starts listening, or stops it when the page thinks it records. */
export async function toggleRecording(): Promise<void> {
  await stopListening();
}
