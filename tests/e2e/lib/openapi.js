// The server's OpenAPI document as the build wrote it, and the check that every JSON answer
// of the server to a documented operation matches the document's schema for its status.
// lib/server.js installs the check on `fetch` for every test: an answer that does not match
// makes that fetch fail, so the test that asked fails with the mismatch.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';

export const documentPath = (buildDir) => join(buildDir, 'ai-server', 'openapi-embedded', 'dist', 'openapi.json');

let loaded;

// { document, operations: [{ method, path, pattern, operation }], ajv }, read once.
export function openapi(buildDir) {
  if (loaded) return loaded;
  const document = JSON.parse(readFileSync(documentPath(buildDir), 'utf8'));
  const operations = [];
  for (const [path, item] of Object.entries(document.paths)) {
    const pattern = new RegExp(`^${path.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[^}]+\}/g, '[^/]+')}$`);
    for (const [method, operation] of Object.entries(item)) {
      operations.push({ method: method.toUpperCase(), path, pattern, operation });
    }
  }
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
  // The named schemas under one id, so each answer's schema can refer to them.
  const components = JSON.parse(
    JSON.stringify(document.components.schemas).replaceAll('"#/components/schemas/', '"openapi-schemas#/$defs/'),
  );
  ajv.addSchema({ $id: 'openapi-schemas', $defs: components });
  loaded = { document, operations, ajv, validators: new Map() };
  return loaded;
}

// The documented operation of `method` and `pathname`, or none.
export function findOperation(doc, method, pathname) {
  const wanted = method === 'HEAD' ? 'GET' : method;
  return doc.operations.find((o) => o.method === wanted && o.pattern.test(pathname));
}

// The validator of an operation's JSON answer for `status`, or none when the document gives
// that status no JSON schema.
function validatorFor(doc, found, status) {
  const key = `${found.method} ${found.path} ${status}`;
  if (!doc.validators.has(key)) {
    const schema = found.operation.responses?.[String(status)]?.content?.['application/json']?.schema;
    let validate = null;
    if (schema) {
      const text = JSON.stringify(schema).replaceAll('"#/components/schemas/', '"openapi-schemas#/$defs/');
      validate = doc.ajv.compile(JSON.parse(text));
    }
    doc.validators.set(key, validate);
  }
  return doc.validators.get(key);
}

// Throws when `body` (text) is not what the document says `method` `url` answers with
// `status`. Answers to undocumented routes or statuses are not checked.
export function checkAnswer(doc, method, url, status, body) {
  const found = findOperation(doc, method, new URL(url).pathname);
  if (!found) return;
  const validate = validatorFor(doc, found, status);
  if (!validate) return;
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    throw new Error(`${method} ${url} answered ${status} with JSON that does not parse: ${body.slice(0, 300)}`);
  }
  if (!validate(value)) {
    throw new Error(
      `${method} ${url} (${found.operation.operationId}) answered ${status} against its documented schema:\n` +
        `${JSON.stringify(validate.errors.slice(0, 5), null, 1)}\n${body.slice(0, 1500)}`,
    );
  }
}

// Wraps the global fetch once: answers of korvel-ai-server (recognised by its security
// headers) with a JSON body are checked before the caller sees them.
export function checkFetchedAnswers(buildDir) {
  if (globalThis.fetch.korvelChecked) return;
  const plain = globalThis.fetch;
  const checked = async (input, init) => {
    const response = await plain(input, init);
    const method = (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
    const type = response.headers.get('content-type') ?? '';
    if (method === 'HEAD' || !type.startsWith('application/json')) return response;
    if (!response.headers.has('content-security-policy')) return response;
    const doc = openapi(buildDir);
    if (!findOperation(doc, method, new URL(response.url).pathname)) return response;
    const body = await response.clone().text();
    checkAnswer(doc, method, response.url, response.status, body);
    return response;
  };
  checked.korvelChecked = true;
  globalThis.fetch = checked;
}

