"""The kestrune program against the local devserver, under Xvfb, driven through WebKitWebDriver:
an account is made, signed in through the sign-in form, reset by its link and signed out.

    account_e2e.py <kestrune program> <devserver script>
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import INVOKE, DesktopSession, Devserver  # noqa: E402

PROGRAM = sys.argv[1]
DEVSERVER = sys.argv[2]

# Types into the sign-in form the way a user does (React sees input events) and submits it.
SIGN_IN = """
const [email, password] = arguments;
const set = (name, value) => {
  const input = document.querySelector(`[data-screen="auth"] input[name="${name}"]`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', {bubbles: true}));
};
set('email', email);
set('password', password);
document.querySelector('[data-screen="auth"] form').requestSubmit();
"""

EMAIL = "ana@example.test"


def sign_up(session, email, password, display_name):
    """Makes the account through the shell, then signs in through the page's form from a fresh
    page, so that the page's own state holds the account."""
    made = session.invoke("register", {"email": email, "password": password,
                                       "displayName": display_name})
    assert "ok" in made, made
    assert session.invoke("logout", {}) == {"ok": None}
    session.run("location.reload();")
    time.sleep(0.5)
    session.wait_for("!!window.kestruneShell && "
                     "document.querySelector('[data-screen=\"auth\"] form') !== null")
    session.run(SIGN_IN, email, password)


class AccountE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Devserver(DEVSERVER)
        try:
            cls.session = DesktopSession(PROGRAM, {"KT_SERVER_URL": cls.server.url})
        except BaseException:
            cls.server.close()
            raise
        cls.wait_for("!!window.kestruneShell && document.readyState === 'complete' && "
                     "!!document.querySelector('[data-screen]') && "
                     "document.querySelector('[data-screen]').dataset.screen !== 'boot'", 40)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.close()

    @classmethod
    def wait_for(cls, condition, seconds=15):
        cls.session.wait_for(condition, seconds)

    def invoke(self, command, args):
        return self.session.run_async(INVOKE, command, args)

    def screen(self):
        return self.session.run(
            "const s = document.querySelector('[data-screen]'); return s && s.dataset.screen;")

    def reload_to_auth(self):
        self.session.run("location.reload();")
        time.sleep(0.5)
        self.wait_for("document.querySelector('[data-screen=\"auth\"] form') !== null", 30)

    def sign_in(self, password):
        self.session.run(SIGN_IN, EMAIL, password)

    def test_sign_up_sign_in_reset_and_sign_out(self):
        # The first run's setup flow is not what this test is about.
        saved = self.invoke("save_settings", {"settings": {"onboardingDone": True}})
        self.assertIn("ok", saved)
        self.reload_to_auth()

        made = self.invoke("register", {"email": EMAIL, "password": "first-pass-1",
                                        "displayName": "Ana"})
        self.assertIn("ok", made, made)
        self.assertEqual(made["ok"]["email"], EMAIL)
        self.assertEqual(made["ok"]["displayName"], "Ana")
        self.assertEqual(self.invoke("logout", {}), {"ok": None})

        # A wrong password is the server's refusal, in the interface's words, not a missing
        # command.
        self.sign_in("not-the-password")
        self.wait_for("document.body.innerText.length > 0")
        time.sleep(1)
        self.assertEqual(self.screen(), "auth")
        self.assertNotIn("not found", self.session.run("return document.body.innerText;"))

        self.sign_in("first-pass-1")
        self.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")

        # Reset by link: the server mails a token; the link's reset sets a new password and
        # ends the session.
        self.assertEqual(self.invoke("forgot_password", {"email": EMAIL}), {"ok": None})
        token = self.server.get("/v1/test/reset-token")["token"]
        self.assertTrue(token)
        self.assertEqual(self.invoke("reset_password", {"token": token,
                                                        "password": "second-pass-2"}),
                         {"ok": None})
        self.assertEqual(self.invoke("refresh_me", {})["err"]["code"], "unauthorized")
        self.reload_to_auth()
        self.sign_in("second-pass-2")
        self.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")
        me = self.invoke("refresh_me", {})
        self.assertEqual(me["ok"]["email"], EMAIL)

        self.assertEqual(self.invoke("logout", {}), {"ok": None})
        self.assertEqual(self.invoke("refresh_me", {})["err"]["code"], "unauthorized")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
