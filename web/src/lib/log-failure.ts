// Calls whose failure leaves nothing for the user to do (a window that stays where it is, a
// notification other pages miss) still say what failed, once, on the console.
import { rejectionText } from '../host/bridge';

/** A rejection handler that writes "<what> failed: <reason>" to the console. */
export function logFailure(what: string): (err: unknown) => void {
  return (err) => console.error(`${what} failed: ${rejectionText(err, 'no reason given')}`);
}
