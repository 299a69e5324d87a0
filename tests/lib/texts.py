"""The dialogue's texts as a person reads them, for the tests that run the built program and
for the README's picture: one place, so that a changed text is changed once."""
import re

ESC = "\x1b"
TITLE = "============ OBLICZANIE SILNI ============="
BANNER = f"\n\n{ESC}[1;36;40m{TITLE}{ESC}[0m\n\n"
PROMPT = "Podaj liczbę naturalną: "
BADGE = f"{ESC}[0;37;41mBŁĄD:{ESC}[0m "
RANGE_ERROR = f"{BADGE}Musisz podać liczbę naturalną w zakresie {ESC}[1;36;40m0{ESC}[0m - {ESC}[1;36;40m33{ESC}[0m.\a"
NO_NUMBER_ERROR = f"{BADGE}Nie wpisano dodatniej liczby całkowitej...\a"
SHUTDOWN = "Zaraz nastąpi zamknięcie programu."
CLOSING = "Naciśnij ENTER, aby zakończyć..."
# On standard error, when standard output did not take the whole dialogue.
OUTPUT_LOST = "silnia: nie udało się zapisać wyjścia programu.\n"


def result(value, digits):
    """The lines that show value! = digits, with the blank pair before them."""
    return f"\n\n{value}! = {ESC}[1;32;40m{digits}{ESC}[0m\n"


def on_screen(text):
    """A text as a terminal shows it: without its colour sequences and bell."""
    return re.sub(f"{ESC}\\[[0-9;]*m|\a", "", text)


def longest_ascii(text):
    """The longest run of ASCII characters in a text, for a screen that may not show the rest."""
    return max(re.findall(r"[\x20-\x7e]+", text), key=len)
