// Hashes, MACs, key derivation and a block cipher with a given key and IV.
import CryptoJS from "crypto-js";

export function results() {
    const text = "The quick brown fox jumps over the lazy dog";
    const key = CryptoJS.enc.Hex.parse("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const iv = CryptoJS.enc.Hex.parse("0f0e0d0c0b0a09080706050403020100");
    const sealed = CryptoJS.AES.encrypt(text, key, {iv});
    return {
        md5: CryptoJS.MD5(text).toString(),
        sha1: CryptoJS.SHA1(text).toString(),
        sha256: CryptoJS.SHA256(text).toString(),
        sha512: CryptoJS.SHA512(text).toString(),
        sha3: CryptoJS.SHA3(text, {outputLength: 256}).toString(),
        hmac: CryptoJS.HmacSHA256(text, "secret").toString(CryptoJS.enc.Base64),
        pbkdf2: CryptoJS.PBKDF2("password", "salt", {keySize: 8, iterations: 50}).toString(),
        aes: sealed.toString(),
        opened: CryptoJS.AES.decrypt(sealed.toString(), key, {iv}).toString(CryptoJS.enc.Utf8),
        base64: CryptoJS.enc.Base64.stringify(CryptoJS.enc.Utf8.parse("héllo wörld")),
    };
}
