# Writes the two request bodies of the benchmark into $1.
mkdir -p "$1"
cat > "$1/plain.json" <<'JSON'
{"model":"gpt-4o-mini","messages":[{"role":"system","content":"Tu es un assistant utile pour une équipe de conformité."},{"role":"user","content":"Résume en trois points les obligations principales du registre des traitements au titre de l'article 30 du RGPD, pour une PME de services numériques qui utilise des modèles de langage."}],"temperature":0.2,"max_tokens":256}
JSON
sed 's/"max_tokens":256}/"max_tokens":256,"stream":true}/' "$1/plain.json" > "$1/stream.json"
