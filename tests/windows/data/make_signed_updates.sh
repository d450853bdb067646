#!/bin/sh
# Signs copies of a program file with a throw-away certificate chain for the update tests:
# a test root, a signer of the maker (velmora, its register number and country) and one
# of another company, plus a copy altered after signing and one left unsigned.
# Usage: make_signed_updates.sh PROGRAM OUTDIR REGISTER_NUMBER COUNTRY
set -eu
program=$(realpath "$1") out=$2 register=$3 country=$4
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -subj "/CN=qx Update Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in root.pem -outform DER -out root.cer
leaf() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -CAcreateserial -days 3650 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}
leaf maker "/C=$country/O=velmora GmbH/serialNumber=$register/CN=velmora GmbH"
leaf foreign "/C=DE/O=Fremdfirma GmbH/serialNumber=HRB 1/CN=Fremdfirma GmbH"
sign() {
  rm -f "$3"
  osslsigncode sign -certs "$1.pem" -key "$1.key" -h sha256 -in "$2" -out "$3" >/dev/null
}
cp "$program" unsigned.exe
sign maker "$program" signed.exe
sign foreign "$program" foreign.exe
# One byte of the code changed after signing.
cp signed.exe tampered.exe
printf '\377' | dd of=tampered.exe bs=1 seek=5000 conv=notrunc 2>/dev/null
# A newer version (1.1 in the fixed version block) signed by the maker and by another company.
python3 - "$program" newer-unsigned.exe <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(bytes([0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00]))
if at < 0:
    sys.exit("no version block")
data[at + 8:at + 12] = ((1 << 16) | 1).to_bytes(4, 'little')
open(sys.argv[2], 'wb').write(data)
PY
sign maker newer-unsigned.exe newer.exe
sign foreign newer-unsigned.exe newer-foreign.exe
