/*
 * Checks the Ed25519 signing and verifying keys: exact public keys and signatures for fixed seeds,
 * and refusal of altered, malleated and small-order signatures. It also checks refusal of keys
 * outside the prime-order subgroup, the same results across threads and across keys used in turn,
 * and interoperation in both directions with the Python cryptography package when /usr/bin/python3
 * has it. Test data is kept as hex text and turned into bytes by spaced_hex_bytes. Results are
 * compared through hex_encode, so a failure prints readable digits.
 */
#include "platform/ed25519.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/digest.hpp"
#include "platform/text_codec.hpp"
#include "run_command.hpp"

namespace platform {
namespace {

// Drops spaces and newlines before decoding, so long hex values can be laid out freely. value()
// throws if what remains is not valid hex, which fails the test instead of yielding empty bytes.
std::vector<std::uint8_t> spaced_hex_bytes(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  return hex_decode(digits).value();
}

// Builds a fixed-size array for from_seed. A wrong length fails the EXPECT_EQ, and copy_n takes at
// most N bytes, so a long input is cut and a short one leaves trailing zeros.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex) {
  const auto bytes = spaced_hex_bytes(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// RFC 8032 section 7.1, TEST 1024: 1023 bytes.
constexpr std::string_view kTest1024Message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
    "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
    "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
    "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
    "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
    "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
    "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
    "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
    "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
    "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
    "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
    "c60c905c15fc910840b94c00a0b9d0";

// One fixed case with seed, expected public key, message and signature, all as hex; the message
// may be empty, as in TEST 1.
struct Rfc8032Case {
  const char* name;
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

const Rfc8032Case kRfc8032Cases[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kTest1024Message,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

TEST(Ed25519, Rfc8032Vectors) {
  // Signatures are compared byte for byte, so each seed and message must give exactly the listed
  // signature, and signing may draw no randomness.
  for (const auto& c : kRfc8032Cases) {
    const auto key = Ed25519SigningKey::from_seed(array_of<32>(c.seed));
    EXPECT_EQ(hex_encode(key.verifying_key()), c.public_key) << c.name;
    const auto message = spaced_hex_bytes(c.message);
    EXPECT_EQ(hex_encode(key.sign(message)), c.signature) << c.name;
    // The public key is parsed back from its listed bytes rather than taken from the signing key,
    // so from_bytes's checks run on every case.
    const auto verifying = Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(c.public_key));
    ASSERT_TRUE(verifying) << c.name;
    EXPECT_TRUE(verifying->verify(message, spaced_hex_bytes(c.signature))) << c.name;
  }
  // 2046 hex digits must decode to 1023 bytes, which guards the long literal against a lost or
  // extra digit.
  EXPECT_EQ(spaced_hex_bytes(kTest1024Message).size(), 1023u);
}

TEST(Ed25519, AnyFlippedBitFailsVerification) {
  // TEST 3's two-byte message keeps the full message loop below at 16 flips.
  const auto& c = kRfc8032Cases[2];
  const auto key = *Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(c.public_key));
  const auto message = spaced_hex_bytes(c.message);
  const auto signature = spaced_hex_bytes(c.signature);
  // Stepping by 7 over 512 bits flips 74 bits. Because 7 and 8 share no factor, the flipped bits
  // land on every bit position within a byte, spread over many bytes.
  for (std::size_t bit = 0; bit < signature.size() * 8; bit += 7) {
    auto flipped = signature;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(key.verify(message, flipped)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    auto flipped = message;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(key.verify(flipped, signature)) << "message bit " << bit;
  }
  // TEST 2's key must refuse TEST 3's signature.
  const auto other = *Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(kRfc8032Cases[1].public_key));
  EXPECT_FALSE(other.verify(message, signature));
  // Lengths 63 and 65 bracket the 64-byte signature; both must be refused, and so must 64 zero
  // bytes.
  EXPECT_FALSE(key.verify(message, ByteView(signature).first(63)));
  auto longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(key.verify(message, longer));
  EXPECT_FALSE(key.verify(message, std::vector<std::uint8_t>(64, 0)));
}

TEST(Ed25519, MalleatedAndDegenerateSignaturesFailVerification) {
  // Both of TEST 1's key over the empty message; both satisfy the verification equation.
  struct Case {
    const char* what;
    std::string_view signature;
  };
  const Case refused[] = {
      // TEST 1's signature with the group order added to S: another encoding of the same S.
      {"S not below the group order",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380"
       "d25bf5f0595bbe24655141438e7a101b"},
      // R the identity and S = H(R, A, M) * a, which only the key's owner can make and no
      // honest signer does (OpenSSL accepts it).
      {"R of small order",
       "0100000000000000000000000000000000000000000000000000000000000000756cf9b1d6f0d7a979b9d2af3dc2bc12"
       "94ec7cb6daa20eaff534c024fc57920f"},
  };
  const auto key = *Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(kRfc8032Cases[0].public_key));
  // The key must first accept TEST 1's real signature, so refusing the two below can only come
  // from the checks on S and R, not from a bad key.
  ASSERT_TRUE(key.verify({}, spaced_hex_bytes(kRfc8032Cases[0].signature)));
  for (const auto& c : refused) {
    EXPECT_FALSE(key.verify({}, spaced_hex_bytes(c.signature))) << c.what;
  }
}

TEST(Ed25519, PublicKeysMustBePointsOfThePrimeOrderSubgroup) {
  struct Case {
    const char* what;
    std::string_view key;
  };
  const Case refused[] = {
      // The eight points of small order.
      {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, other sign", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
      {"order 8, second", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, second, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      // y not below p = 2^255 - 19.
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      // y = 2 has no x on the curve.
      {"no x", "0200000000000000000000000000000000000000000000000000000000000000"},
      // TEST 1's key plus a point of order 8.
      {"mixed order", "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(c.key))) << c.what;
  }
  auto test1 = spaced_hex_bytes(kRfc8032Cases[0].public_key);
  // A 31-byte prefix and a 33-byte extension of a valid key must both be refused, so from_bytes
  // takes exactly 32 bytes.
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(ByteView(test1).first(31)));
  test1.push_back(0);
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(test1));
  // Each accepted key must re-encode through to_bytes to exactly the hex it was parsed from.
  for (const auto& c : kRfc8032Cases) {
    const auto key = Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(c.public_key));
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(hex_encode(key->to_bytes()), c.public_key);
  }
}

TEST(Ed25519, ARefusedKeyStaysRefusedBesideAnAcceptedOneOfTheSameFirstBytes) {
  // Accepted keys are remembered by their first bytes: a refused key that shares them with
  // an accepted one (here TEST 1's key with a y that has no x) is still refused, on this
  // thread and on another, and the accepted key is still taken after it.
  const auto good = spaced_hex_bytes(kRfc8032Cases[0].public_key);
  // Differs from TEST 1's key in a single byte near the end.
  const auto kin = spaced_hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707001a");
  // Two rounds, so the second round sees whatever the first stored for the good key before kin is
  // tried again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(good)) << round;
    EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(kin)) << round;
  }
  // The other thread starts with kin, then accepts good, then tries kin again. The refusal must
  // hold whether the accepted key was stored by this thread or by the other.
  std::thread other([&] {
    EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(kin));
    EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(good));
    EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(kin));
  });
  other.join();
  // After all these lookups, the good key still parses and still verifies TEST 1's signature.
  const auto key = Ed25519VerifyingKey::from_bytes(good);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify({}, spaced_hex_bytes(kRfc8032Cases[0].signature)));
}

TEST(Ed25519, KeysTakenInTurnEachSignWithTheirOwn) {
  // One thread signing with several keys in turn, each signature checked by its own key.
  std::vector<Ed25519SigningKey> keys;
  // One signing key per fixed case, all kept alive together so the rounds below switch keys on
  // each signature.
  for (const auto& c : kRfc8032Cases) keys.push_back(Ed25519SigningKey::from_seed(array_of<32>(c.seed)));
  // Three rounds cycle through all four keys, so any state one key left behind after signing would
  // show up in the next key's signature.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto message = spaced_hex_bytes(kRfc8032Cases[i].message);
      EXPECT_EQ(hex_encode(keys[i].sign(message)), kRfc8032Cases[i].signature) << round << " " << i;
    }
  }
  // A key made and dropped between two signatures of another.
  EXPECT_EQ(hex_encode(keys[0].sign({})), kRfc8032Cases[0].signature);
  (void)Ed25519SigningKey::generate().sign({});
  // Must equal the signature made before the throwaway key existed, so making and dropping that
  // key leaves nothing keys[0] depends on.
  EXPECT_EQ(hex_encode(keys[0].sign({})), kRfc8032Cases[0].signature);
}

TEST(Ed25519, OneKeySignsAndVerifiesOnSeveralThreadsAtOnce) {
  const auto key = Ed25519SigningKey::from_seed(array_of<32>(kRfc8032Cases[1].seed));
  // Parsed from the signing key's own public bytes, so the threads share one parsed verifying key
  // as well as one signing key.
  const auto verifying = *Ed25519VerifyingKey::from_bytes(key.verifying_key());
  const auto message = spaced_hex_bytes(kRfc8032Cases[1].message);
  // Atomic because four threads add to it; 4 threads × 50 passes give the expected 200 only when
  // every pass both matches and verifies.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (hex_encode(key.sign(message)) == kRfc8032Cases[1].signature &&
            verifying.verify(message, spaced_hex_bytes(kRfc8032Cases[1].signature))) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 200);
}

TEST(Ed25519, AVerifyingKeyIsSharedByCopies) {
  // generate() gives a random key, so this test checks properties that must hold for any key
  // rather than fixed bytes.
  const auto key = Ed25519SigningKey::generate();
  const auto signature = key.sign(byte_view("shared"));
  const auto first = *Ed25519VerifyingKey::from_bytes(key.verifying_key());
  // A copy must compare equal to the original and must verify as the original does.
  const Ed25519VerifyingKey copy = first;
  EXPECT_EQ(copy, first);
  EXPECT_TRUE(copy.verify(byte_view("shared"), signature));
  // Two generated keys must differ, so generate() does not repeat its output.
  EXPECT_NE(Ed25519SigningKey::generate().verifying_key(), key.verifying_key());
}

// Probes for the package by importing the module the exchange scripts use; the tests below skip
// when the import fails.
bool python_has_cryptography() {
  return test_support::command_succeeds(
      "/usr/bin/python3 -c 'import cryptography.hazmat.primitives.asymmetric.ed25519'");
}

// Message i of the exchange with Python: i bytes of a counter pattern.
std::vector<std::uint8_t> exchange_message(std::size_t i) {
  std::vector<std::uint8_t> message(i);
  // The cast to uint8_t wraps just as Python's % 256 does: for i = 3 the bytes are 3, 34, 65.
  for (std::size_t k = 0; k < i; ++k) message[k] = static_cast<std::uint8_t>(k * 31 + i);
  return message;
}

TEST(Ed25519, SignaturesMadeHereVerifyInPython) {
  if (!python_has_cryptography()) GTEST_SKIP() << "/usr/bin/python3 has no cryptography module";
  std::string lines;
  for (std::size_t i = 0; i < 200; ++i) {
    // Seeds are SHA-256 of "seed 0" through "seed 199", so the keys are fixed but varied, and the
    // 32-byte digest fills a whole seed.
    const auto seed = sha256(byte_view("seed " + std::to_string(i)));
    const auto key = Ed25519SigningKey::from_seed(seed);
    const auto message = exchange_message(i);
    // Each line holds key, message and signature. The message gets an "x" prefix so that the empty
    // message at i = 0 still forms a token; split() then always finds three, and the script drops
    // the "x" with message[1:].
    lines += hex_encode(key.verifying_key()) + " x" + hex_encode(message) + " " +
             hex_encode(key.sign(message)) + "\n";
  }
  // Python's verify raises on a refused signature, so the script prints a count only when every
  // line verified.
  const auto answer = test_support::run_command_with_input(
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "good = 0\n"
      "for line in sys.stdin:\n"
      "    key, message, signature = line.split()\n"
      "    Ed25519PublicKey.from_public_bytes(bytes.fromhex(key)).verify(\n"
      "        bytes.fromhex(signature), bytes.fromhex(message[1:]))\n"
      "    good += 1\n"
      "print(good)\n'",
      lines);
  ASSERT_TRUE(answer) << "Python refused a signature";
  // The printed count must cover all 200 lines.
  EXPECT_EQ(*answer, "200\n");
}

TEST(Ed25519, SignaturesMadeInPythonVerifyHere) {
  if (!python_has_cryptography()) GTEST_SKIP() << "/usr/bin/python3 has no cryptography module";
  // Python makes fresh random keys, so only each public key and signature travel back; each
  // message is rebuilt here with exchange_message from its line number.
  const auto answer = test_support::run_command_with_input(
      "/usr/bin/python3 -c '\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
      "for i in range(200):\n"
      "    key = Ed25519PrivateKey.generate()\n"
      "    message = bytes((k * 31 + i) % 256 for k in range(i))\n"
      "    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)\n"
      "    print(public.hex(), key.sign(message).hex())\n'",
      "");
  ASSERT_TRUE(answer);
  std::istringstream in(*answer);
  std::string key_hex, signature_hex;
  std::size_t count = 0;
  // Reads key and signature pairs until the output ends; count serves as both the line number and
  // the message index.
  while (in >> key_hex >> signature_hex) {
    const auto key = Ed25519VerifyingKey::from_bytes(spaced_hex_bytes(key_hex));
    ASSERT_TRUE(key) << key_hex;
    auto signature = spaced_hex_bytes(signature_hex);
    const auto message = exchange_message(count);
    EXPECT_TRUE(key->verify(message, signature)) << count;
    // XOR with 0x10 flips one bit in byte count % 64, so across 200 lines every byte of a
    // signature gets altered at least once.
    signature[count % 64] ^= 0x10;
    EXPECT_FALSE(key->verify(message, signature)) << count;
    ++count;
  }
  // Exactly 200 pairs must have been read, so a short or garbled output fails here.
  EXPECT_EQ(count, 200u);
}

}  // namespace
}  // namespace platform
