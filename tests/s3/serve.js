// The S3-compatible server of the upload tests: s3rver on 127.0.0.1, on a free port, with the
// bucket "game", its files in DIR. Writes "port N" to standard output once it listens, and one
// line per request to LOG as it arrives: "METHOD URL LENGTH" (the request body's length, 0 when
// none). While the file HOLD exists, GET requests for objects that ask for no range wait before
// they are answered, as downloads that run while an upload goes on.
//
// usage: node serve.js DIR LOG [HOLD]
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');

const [dir, log, hold] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory: dir,
  silent: true,
  configureBuckets: [{ name: 'game' }],
});

const handler = server.callback.bind(server);
server.callback = () => {
  const handle = handler();
  return (req, res) => {
    fs.appendFileSync(log, `${req.method} ${req.url} ${req.headers['content-length'] || 0}\n`);
    const held = () =>
      hold && req.method === 'GET' && !req.headers.range && req.url.includes('/objects/') && fs.existsSync(hold);
    const go = () => (held() ? setTimeout(go, 20) : handle(req, res));
    go();
  };
};

server.run().then(({ port }) => {
  process.stdout.write(`port ${port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
