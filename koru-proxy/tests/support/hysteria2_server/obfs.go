// Packet obfuscation on the server's socket: salamander (an 8-byte salt,
// then the packet XORed with BLAKE2b-256 of password and salt) and gecko
// (long-header packets in 2 to 8 padded fragments, each a salamander
// datagram).
package main

import (
	"crypto/rand"
	"encoding/binary"
	"math/big"
	"net"
	"sync"
	"time"

	"golang.org/x/crypto/blake2b"
)

type fragGroup struct {
	slots    [][]byte
	missing  int
	deadline time.Time
}

type obfsConn struct {
	net.PacketConn
	password []byte
	gecko    bool
	min, max int

	mu      sync.Mutex
	counter byte
	groups  map[string]*fragGroup
}

func newObfsConn(pc net.PacketConn, password []byte, gecko bool, min, max int) *obfsConn {
	return &obfsConn{PacketConn: pc, password: password, gecko: gecko, min: min, max: max,
		groups: map[string]*fragGroup{}}
}

func (c *obfsConn) key(salt []byte) [32]byte {
	return blake2b.Sum256(append(append([]byte{}, c.password...), salt...))
}

func (c *obfsConn) seal(p []byte) []byte {
	out := make([]byte, 8+len(p))
	rand.Read(out[:8])
	k := c.key(out[:8])
	for i, b := range p {
		out[8+i] = b ^ k[i%32]
	}
	return out
}

func (c *obfsConn) open(d []byte) []byte {
	if len(d) < 9 {
		return nil
	}
	k := c.key(d[:8])
	out := make([]byte, len(d)-8)
	for i := range out {
		out[i] = d[8+i] ^ k[i%32]
	}
	return out
}

func randInt(n int) int {
	v, _ := rand.Int(rand.Reader, big.NewInt(int64(n)))
	return int(v.Int64())
}

func (c *obfsConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		pkt := c.open(buf[:n])
		if pkt == nil {
			continue
		}
		if !c.gecko || pkt[0]&0x80 == 0 {
			return copy(p, pkt), addr, nil
		}
		if whole := c.reassemble(addr, pkt, n); whole != nil {
			return copy(p, whole), addr, nil
		}
	}
}

func (c *obfsConn) reassemble(addr net.Addr, pkt []byte, wire int) []byte {
	if wire < 13 || wire > 2048 || len(pkt) < 5 {
		return nil
	}
	id := pkt[1]
	index, count := int(pkt[2]>>4), int(pkt[2]&0x0F)
	pad := int(binary.BigEndian.Uint16(pkt[3:5]))
	if count < 2 || count > 8 || index >= count || 5+pad > len(pkt) {
		return nil
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	now := time.Now()
	for k, g := range c.groups {
		if !now.Before(g.deadline) {
			delete(c.groups, k)
		}
	}
	key := addr.String() + "/" + string([]byte{id})
	g := c.groups[key]
	if g == nil {
		g = &fragGroup{slots: make([][]byte, count), missing: count, deadline: now.Add(8 * time.Second)}
		c.groups[key] = g
	}
	if len(g.slots) != count || g.slots[index] != nil {
		return nil
	}
	g.slots[index] = append([]byte{}, pkt[5+pad:]...)
	g.missing--
	if g.missing > 0 {
		return nil
	}
	delete(c.groups, key)
	var whole []byte
	for _, s := range g.slots {
		whole = append(whole, s...)
	}
	return whole
}

func (c *obfsConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if !c.gecko || len(p) == 0 || p[0]&0x80 == 0 {
		if _, err := c.PacketConn.WriteTo(c.seal(p), addr); err != nil {
			return 0, err
		}
		return len(p), nil
	}
	n := 2 + randInt(7)
	c.mu.Lock()
	id := c.counter
	c.counter++
	c.mu.Unlock()
	chunk := len(p) / n
	for i := 0; i < n; i++ {
		end := (i + 1) * chunk
		if i == n-1 {
			end = len(p)
		}
		slice := p[i*chunk : end]
		t := len(slice) + 13
		low := t
		if c.min > low {
			low = c.min
		}
		pad := 0
		if c.max >= low {
			pad = low + randInt(c.max-low+1) - t
		}
		frag := make([]byte, 5+pad+len(slice))
		frag[0] = 0x80
		frag[1] = id
		frag[2] = byte(i<<4 | n)
		binary.BigEndian.PutUint16(frag[3:5], uint16(pad))
		rand.Read(frag[5 : 5+pad])
		copy(frag[5+pad:], slice)
		if _, err := c.PacketConn.WriteTo(c.seal(frag), addr); err != nil {
			return 0, err
		}
	}
	return len(p), nil
}
