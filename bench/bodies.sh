# Writes the two request bodies of the benchmark into $1.
mkdir -p "$1"
cat > "$1/plain.json" <<'JSON'
{"model":"gpt-4o-mini","messages":[{"role":"system","content":"Tu es un assistant utile pour une équipe de conformité."},{"role":"user","content":"Résume en trois points les obligations principales du registre des traitements au titre de l'article 30 du RGPD, pour une PME de services numériques qui utilise des modèles de langage."}],"temperature":0.2,"max_tokens":256}
JSON
sed 's/"max_tokens":256}/"max_tokens":256,"stream":true}/' "$1/plain.json" > "$1/stream.json"
# A ~1 KB prompt holding a name, an e-mail, an IBAN and a phone number (PII step).
python3 - "$1/pii.json" "$1/pii_stream.json" <<'PY'
import json, sys
p = ("Bonjour, je suis Marie Dupont, responsable des ressources humaines. Pouvez-vous préparer un courrier "
     "pour le salarié dont voici les coordonnées : adresse électronique marie.dupont@exemple.fr, téléphone "
     "06 12 34 56 78, IBAN FR76 3000 6000 0112 3456 7890 189. Le courrier doit rappeler les modalités du "
     "télétravail, les horaires de l'équipe, la procédure de remboursement des frais et le calendrier des "
     "entretiens annuels. ")
while len(p.encode()) < 1024:
    p += "Merci de rester concis, de garder un ton cordial et de proposer deux variantes. "
body = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": p}], "max_tokens": 256}
json.dump(body, open(sys.argv[1], "w"), ensure_ascii=False, separators=(",", ":"))
# The same prompt streamed.
json.dump(dict(body, stream=True), open(sys.argv[2], "w"), ensure_ascii=False, separators=(",", ":"))
PY
