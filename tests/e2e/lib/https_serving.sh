# Shell helpers of the HTTPS benchmarks (bench/https_bench.sh, bench/health_syscalls.sh,
# bench/h2_load.sh), to be sourced: a free loopback port, a test authority, a leaf certificate
# for test.example from it, and a running server switched to serve one.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# $1 a folder, $2 the days it is valid: writes a P-256 test authority there, ca.key and ca.pem.
test_authority() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1/ca.key" 2>/dev/null
  openssl req -x509 -new -key "$1/ca.key" -subj /CN=bench-ca -days "$2" -out "$1/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
}

# $1 a folder: the authority a bench serves from, there as ca.pem and ca.key. The one of the
# build named by BENCH_BUILD (which trusts it), else a new one valid for two days.
bench_authority() {
  if [[ -n "${BENCH_BUILD:-}" ]]; then
    cp "$BENCH_BUILD/test-ca/ca.pem" "$BENCH_BUILD/test-ca/ca.key" "$1/"
  else
    test_authority "$1" 2
  fi
}

# $1 the authority's folder (ca.pem, ca.key), $2 the leaf's path without suffix: writes
# $2.key and $2.pem, a P-256 certificate for test.example valid for two days.
leaf_certificate() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2.key" 2>/dev/null
  openssl req -new -key "$2.key" -subj /CN=test.example -out "$2.csr"
  printf 'subjectAltName=DNS:test.example\nextendedKeyUsage=serverAuth\n' >"$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -days 2 \
    -extfile "$2.ext" -out "$2.pem" 2>/dev/null
}

# $1 the server's HTTP port, $2 its HTTPS port, $3 the leaf's path without suffix, $4 the
# authority's certificate: the server serves the leaf in mode "external" (PUT /api/v1/tls),
# and the call returns once GET /health answers over HTTPS (or after 10 s).
serve_certificate() {
  curl -sf -X PUT -H 'content-type: application/json' "http://127.0.0.1:$1/api/v1/tls" -d \
    "{\"enabled\":true,\"config\":{\"mode\":\"external\",\"domain\":\"test.example\",\"https_port\":$2,\"certificate_file\":\"$3.pem\",\"key_file\":\"$3.key\"}}" >/dev/null
  for _ in $(seq 200); do
    curl -sf --cacert "$4" --resolve "test.example:$2:127.0.0.1" \
      "https://test.example:$2/health" >/dev/null 2>&1 && break
    sleep 0.05
  done
}
