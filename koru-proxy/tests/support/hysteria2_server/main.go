// The QUIC test server of the Hysteria2 tests: a quic-go listener on
// loopback that offers ALPN h3 with the certificate it is given and echoes
// every bidirectional stream back to the client. It prints
// "listening <port>" once it accepts connections.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on (loopback)")
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	flag.Parse()

	host, _, err := net.SplitHostPort(*listen)
	if err != nil || !net.ParseIP(host).IsLoopback() {
		log.Fatalf("listen address must be loopback: %q", *listen)
	}
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatalf("certificate: %v", err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h3"}}
	ln, err := quic.ListenAddr(*listen, tlsConf, &quic.Config{EnableDatagrams: datagramsEnabled()})
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatalf("accept: %v", err)
		}
		go serve(conn)
	}
}

func serve(conn quic.Connection) {
	go serveUDP(conn)
	go func() {
		for {
			s, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go io.Copy(io.Discard, s)
		}
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go echo(s)
	}
}

func echo(s quic.Stream) {
	_, err := io.Copy(s, s)
	if err != nil {
		s.CancelWrite(1)
		return
	}
	s.Close()
}
