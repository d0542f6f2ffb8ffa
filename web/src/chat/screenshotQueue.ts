import { create } from 'zustand';
import { emit, invoke, rejectionText } from '../host/bridge';
import { askAssistant, tryTakeAnswerTurn } from './assistant';
import { practiceStore } from './practiceStore';

export const MAX_SCREENSHOTS = 7;
export const QUEUE_FULL_MESSAGE = `You already have ${MAX_SCREENSHOTS} screenshots — send or clear them.`;
export const NOTHING_TO_SEND = 'Capture a screenshot first, then send.';
export const NO_SCREENSHOT_DATA = 'Failed to read screenshot data. Capture again, then send.';

/** The record `take_screenshot` replies with. */
export interface ScreenshotInfo {
  id: string;
  width: number;
  height: number;
  thumbBase64: string;
  thumbMime: string;
  filePath: string;
}

export interface QueuedScreenshot {
  id: string;
  width: number;
  height: number;
  filePath: string;
  dataUrl: string;
}

interface ImagePayload {
  dataBase64: string;
  mime: string;
}

export function emitScreenshotCount(count: number): void {
  emit('screenshots-changed', count).catch((err) => console.error('screenshots-changed failed:', err));
}

export function discardScreenshotFiles(paths: string[]): void {
  if (paths.length > 0) invoke('delete_screenshot_files', { paths }).catch((err) => console.error('delete_screenshot_files failed:', err));
}

export interface ScreenshotQueueState {
  items: QueuedScreenshot[];
  add(item: QueuedScreenshot): boolean;
  clear(): void;
  /** Takes the given screenshots out of the queue and deletes their files; the rest stay queued. */
  remove(ids: string[]): void;
}

export const screenshotQueue = create<ScreenshotQueueState>()((set, get) => ({
  items: [],
  add(item) {
    const { items } = get();
    if (items.length >= MAX_SCREENSHOTS) return false;
    set({ items: [...items, item] });
    emitScreenshotCount(items.length + 1);
    return true;
  },
  clear() {
    const paths = get().items.map((item) => item.filePath);
    set({ items: [] });
    emitScreenshotCount(0);
    discardScreenshotFiles(paths);
  },
  remove(ids) {
    const gone = new Set(ids);
    const items = get().items;
    const kept = items.filter((item) => !gone.has(item.id));
    set({ items: kept });
    emitScreenshotCount(kept.length);
    discardScreenshotFiles(items.filter((item) => gone.has(item.id)).map((item) => item.filePath));
  },
}));

function toQueued(info: ScreenshotInfo): QueuedScreenshot {
  return {
    id: info.id,
    width: info.width,
    height: info.height,
    filePath: info.filePath,
    dataUrl: `data:${info.thumbMime || 'image/jpeg'};base64,${info.thumbBase64}`,
  };
}

/** Captures the screen into the queue; null when the queue is full. Rejects with the host's rejection. */
export async function capture(): Promise<ScreenshotInfo | null> {
  if (screenshotQueue.getState().items.length >= MAX_SCREENSHOTS) return null;
  const info = await invoke<ScreenshotInfo>('take_screenshot');
  if (!screenshotQueue.getState().add(toQueued(info))) {
    // The queue filled while this capture ran: its file would otherwise stay on disk for good.
    discardScreenshotFiles([info.filePath]);
    return null;
  }
  return info;
}

export async function captureAndQueue(): Promise<void> {
  try {
    if ((await capture()) === null) practiceStore.getState().setError(QUEUE_FULL_MESSAGE);
  } catch (err) {
    practiceStore.getState().setError(rejectionText(err, 'Screenshot capture failed'));
  }
}

export async function sendScreenshots(): Promise<void> {
  const practice = practiceStore.getState();
  if (practice.recording || practice.streaming) return;
  // Taken before the file read: a follow-up or a second send arriving during the read would
  // otherwise stream beside this answer, or be wiped by it.
  const release = tryTakeAnswerTurn();
  if (!release) return;
  try {
    await send();
  } finally {
    release();
  }
}

async function send(): Promise<void> {
  const items = screenshotQueue.getState().items;
  if (items.length === 0) {
    practiceStore.getState().setError(NOTHING_TO_SEND);
    return;
  }
  let images: ImagePayload[];
  try {
    images = await invoke<ImagePayload[]>('read_screenshots_for_ai', { paths: items.map((item) => item.filePath) });
  } catch (err) {
    practiceStore.getState().setError(rejectionText(err, 'Failed to read screenshots.'));
    return;
  }
  if (!Array.isArray(images) || images.length === 0) {
    practiceStore.getState().setError(NO_SCREENSHOT_DATA);
    return;
  }
  practiceStore.getState().setResponse('');
  practiceStore.getState().setPhase('tutoring');
  const n = images.length;
  const text =
    n === 1
      ? 'Solve the interview question shown in this screenshot.'
      : `Solve the interview question shown in these ${n} screenshots.`;
  let first = true;
  await askAssistant(
    'explain',
    text,
    (delta) => {
      if (first) {
        first = false;
        // Only what was sent leaves the queue; a screenshot taken after the read waits for the next send.
        screenshotQueue.getState().remove(items.map((item) => item.id));
      }
      practiceStore.getState().appendResponse(delta);
    },
    { images: images.map((image) => ({ dataBase64: image.dataBase64, mime: image.mime || 'image/jpeg' })) },
  );
}
