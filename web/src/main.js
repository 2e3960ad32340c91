// The page's entry: the receiver's string tables come from the build (resources/l10n/).
import tables from 'quillcast-strings';
import { startPage } from './app.js';
import { PageHandshake } from './handshake.js';

startPage({ tables, makeHandshake: (origin) => new PageHandshake(origin) });
