// Local peers for the integration tests: a minimal OpenID provider (discovery
// and JWKS, tokens signed here) and a mock OpenAI-style upstream.
import crypto from 'node:crypto';
import http from 'node:http';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

export async function startIdp(realm = 'ostrane') {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: 'jwk' }), kid: 'it-rsa', alg: 'RS256', use: 'sig' };
  const server = http.createServer((req, res) => {
    if (req.url === `/realms/${realm}/.well-known/openid-configuration`) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        issuer: idp.issuer,
        jwks_uri: `${idp.issuer}/protocol/openid-connect/certs`,
        id_token_signing_alg_values_supported: ['RS256'],
      }));
    } else if (req.url === `/realms/${realm}/protocol/openid-connect/certs`) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ keys: [jwk] }));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  const port = await listen(server);
  const idp = {
    baseURL: `http://127.0.0.1:${port}`,
    realm,
    issuer: `http://127.0.0.1:${port}/realms/${realm}`,
    clientID: 'ostrane-gateway',
    // Signs an RS256 token for the client with these claims on top of the defaults.
    token(claims = {}) {
      const now = Math.floor(Date.now() / 1000);
      const header = { alg: 'RS256', typ: 'JWT', kid: 'it-rsa' };
      const payload = {
        iss: idp.issuer, aud: idp.clientID, sub: 'user-1', iat: now, exp: now + 600,
        email: 'user1@example.org', tenant_id: 'tenant-a', realm_access: { roles: ['user'] },
        ...claims,
      };
      const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(payload))}`;
      const sig = crypto.sign('RSA-SHA256', Buffer.from(input), privateKey);
      return `${input}.${b64url(sig)}`;
    },
    env() {
      return {
        OSTRANE_KEYCLOAK_BASE_URL: idp.baseURL,
        OSTRANE_KEYCLOAK_REALM: realm,
        OSTRANE_KEYCLOAK_CLIENT_ID: idp.clientID,
      };
    },
    close() { server.closeAllConnections?.(); server.close(); },
  };
  return idp;
}

export const COMPLETION = {
  id: 'chatcmpl-123',
  object: 'chat.completion',
  created: 1700000000,
  model: 'gpt-4o-mini-2024-07-18',
  choices: [{ index: 0, message: { role: 'assistant', content: 'Bonjour <b>!</b>' }, finish_reason: 'stop', logprobs: null }],
  usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 },
  system_fingerprint: 'fp_x',
};

export function chunk(i, content, finish = null) {
  return {
    id: 'chatcmpl-123', object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-4o-mini',
    choices: [{ index: 0, delta: i === 0 ? { role: 'assistant', content } : { content }, finish_reason: finish }],
  };
}

// Mock OpenAI upstream. `behaviour(req, body)` may return
// {status, json, sse: [lines], delayMs, hang, cut}; default is a plain completion
// or, for stream requests, three chunks and [DONE].
export async function startUpstream(behaviour = () => ({})) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      let parsed = null;
      try { parsed = JSON.parse(body); } catch { /* not JSON */ }
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: parsed, raw: body });
      const b = behaviour(req, parsed) || {};
      if (b.delayMs) await new Promise((r) => setTimeout(r, b.delayMs));
      if (b.hang) return; // never answers
      if (b.status && b.status !== 200) {
        if (b.retryAfter) res.setHeader('Retry-After', b.retryAfter);
        res.statusCode = b.status;
        res.end(JSON.stringify({ error: { message: 'upstream says no' } }));
        return;
      }
      if (parsed && parsed.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const lines = b.sse || [
          `data: ${JSON.stringify(chunk(0, 'Bon'))}`,
          `data: ${JSON.stringify(chunk(1, 'jour'))}`,
          `data: ${JSON.stringify(chunk(2, '', 'stop'))}`,
          'data: [DONE]',
        ];
        for (const line of lines) {
          res.write(`${line}\n\n`);
          if (b.lineDelayMs) await new Promise((r) => setTimeout(r, b.lineDelayMs));
        }
        // `cut`: the connection drops in the middle of the chunked body.
        if (b.cut) { setTimeout(() => res.socket.destroy(), 20); return; }
        if (!b.keepOpen) res.end();
        return;
      }
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(b.json || COMPLETION));
    });
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    close() { server.closeAllConnections?.(); server.close(); },
  };
}
