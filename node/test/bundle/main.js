// The whole page: the package's browser entry, as a bundler resolves `stamp-pow` for a browser.
import { mint } from 'stamp-pow';

mint('bundled by vite', 1).then(
  (stamp) => {
    window.result = { stamp };
  },
  (err) => {
    window.result = { error: `${err.code}: ${err.message}` };
  },
);
