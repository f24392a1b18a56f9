// The target of bench/keepalive_race: Node's http server as development
// servers run it, keep-alive left at its defaults: it closes a connection
// 5 s after its last answer (6 s in recent versions) and announces 5 s in
// every answer (`Keep-Alive: timeout=5`). Every request's body is read,
// then answered "ok".
//
//     node keepalive_target.js PORT COUNT_FILE
//
// Prints "listening PORT" once it listens; on SIGTERM it writes the number
// of connections it accepted to COUNT_FILE and exits.
'use strict';
const fs = require('fs');
const http = require('http');

const port = Number(process.argv[2]);
const countFile = process.argv[3];
let connections = 0;

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => res.end('ok\n'));
});
server.on('connection', () => {
  connections += 1;
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
process.on('SIGTERM', () => {
  fs.writeFileSync(countFile, `${connections}\n`);
  process.exit(0);
});
