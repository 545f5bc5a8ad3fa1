// Starts the S3 service of fauxqs (installed in tests/cloud-servers) on
// 127.0.0.1 with one bucket, its objects in memory. Fastify's own log is on:
// one JSON line per request received and one per answer.
//
//   node fauxqs_s3.mjs APP_JS PORT BUCKET
//
// APP_JS: fauxqs's dist/app.js; PORT 0 lets the system choose. Prints
// "Fauxqs listening on 127.0.0.1:<port>" once it listens.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [appJs, portText, bucket] = process.argv.slice(2);
const { buildApp } = await import(pathToFileURL(appJs).href);
const { S3Store } = await import(pathToFileURL(path.join(path.dirname(appJs), "s3", "s3Store.js")).href);

const s3Store = new S3Store();
s3Store.createBucket(bucket);
const app = buildApp({ logger: true, stores: { s3Store } });
// An empty request body reaches fauxqs's handlers as undefined, and its PUT
// of an empty object (a folder's marker) fails on it with 500.
app.addHook("preHandler", async (request) => {
  if (request.body === undefined && request.method !== "GET" && request.method !== "HEAD") request.body = Buffer.alloc(0);
});
await app.listen({ port: Number(portText), host: "127.0.0.1" });
process.stdout.write(`Fauxqs listening on 127.0.0.1:${app.server.address().port}\n`);
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => app.close().then(() => process.exit(0)));
