// Page-wide signals: toasts and "the account changed". Each subscribe returns
// its unsubscribe.

type Listener<T extends unknown[]> = (...args: T) => void;

function channel<T extends unknown[]>() {
  const subscribers: Listener<T>[] = [];
  return {
    subscribe(fn: Listener<T>): () => void {
      subscribers.push(fn);
      return () => {
        const i = subscribers.indexOf(fn);
        if (i >= 0) subscribers.splice(i, 1);
      };
    },
    send(...args: T): void {
      for (const fn of [...subscribers]) fn(...args);
    },
  };
}

const toasts = channel<[string]>();
const account = channel<[]>();

export const show_toast = (text: string): void => toasts.send(text);
export const subscribe_toasts = toasts.subscribe;
export const notify_account_changed = (): void => account.send();
export const subscribe_account_changed = account.subscribe;
