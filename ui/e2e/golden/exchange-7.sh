curl -X POST 'https://shop.local/search?q=a+b&x=%2F' \
  -H 'Authorization: •••••' \
  -H 'X-Session-Id: •••••' \
  -H 'X-Note: it'\''s' \
  --data-raw 'a=1'